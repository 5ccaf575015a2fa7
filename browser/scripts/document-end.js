(function () {
  var mh = window.webkit && window.webkit.messageHandlers;
  if (!mh) return;
  var links = document.links;
  for (var i = 0; i < links.length; i++) {
    (function (link) {
      link.addEventListener('mouseover', function () {
        mh.newUrlDetected.postMessage({ url: link.href, method: 'mouseOver' });
      });
      link.addEventListener('mouseleave', function () {
        mh.newUrlDetected.postMessage({ url: link.href, method: 'mouseLeave' });
      });
    })(links[i]);
  }
/*@strictRules@*/})();
