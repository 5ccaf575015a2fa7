  if (document.body) {
    document.body.oncopy = function () { return false; };
    document.body.oncut = function () { return false; };
    document.body.onpaste = function () { return false; };
  }
