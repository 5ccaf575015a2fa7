  window.addEventListener('drop', function (e) { e.preventDefault(); }, true);
