(function () {
  if (window.__zelvanLinkReporter) return;
  Object.defineProperty(window, '__zelvanLinkReporter', { value: true });
  var inTop = (window === window.top);
  var decided = new WeakSet();
  function linkOf(e) {
    var path = e.composedPath ? e.composedPath() : [e.target];
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.nodeType === 1 && (n.localName === 'a' || n.localName === 'area') && n.hasAttribute('href'))
        return n;
    }
    return null;
  }
  function send(href, button, e) {
    var args = [href, button, e.ctrlKey, e.shiftKey, e.altKey, e.metaKey];
    if (inTop) {
      if (typeof window.__zelvanLinkActivated === 'function') window.__zelvanLinkActivated.apply(null, args);
    } else {
      try { window.top.postMessage({ __zelvanLink: args }, '*'); } catch (x) {}
    }
  }
  function decide(e, button) {
    if (decided.has(e)) return;
    decided.add(e);
    if (e.defaultPrevented) return;
    var a = linkOf(e);
    if (!a || typeof a.href !== 'string' || !a.href || /^\s*javascript:/i.test(a.href)) return;
    e.preventDefault();
    send(a.href, button, e);
  }
  function watch(e, button) {
    if (!linkOf(e)) return;
    var stop = e.stopPropagation, stopNow = e.stopImmediatePropagation, stopped = false;
    var later = function () { stopped = true; queueMicrotask(function () { decide(e, button); }); };
    Object.defineProperty(e, 'stopPropagation', { value: function () { stop.call(e); later(); } });
    Object.defineProperty(e, 'stopImmediatePropagation', { value: function () { stopNow.call(e); later(); } });
    Object.defineProperty(e, 'cancelBubble', {
      get: function () { return stopped; },
      set: function (v) { if (v) { stop.call(e); later(); } } });
  }
  window.addEventListener('click', function (e) { if (e.button === 0) watch(e, 0); }, true);
  window.addEventListener('auxclick', function (e) { if (e.button === 1) watch(e, 4); }, true);
  window.addEventListener('click', function (e) { if (e.button === 0) decide(e, 0); });
  window.addEventListener('auxclick', function (e) { if (e.button === 1) decide(e, 4); });
/*@strictRules@*/})();
