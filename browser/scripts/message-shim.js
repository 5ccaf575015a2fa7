(function () {
  if (window.__zelvanLinkActivated) return;
/*@qwebchannel.js@*/
  var pending = [], sink = null;
  function deliver(fn) { if (sink) fn(sink); else pending.push(fn); }
  var handlers = {};
  [/*@handlerNames@*/].forEach(function (name) {
    handlers[name] = { postMessage: function (body) {
      var b = (body === undefined) ? null : body;
      deliver(function (s) { s.post(name, b); });
    } };
  });
  window.webkit = { messageHandlers: handlers };
  var activated = function (href, button, c, s, a, m) {
    deliver(function (k) { k.linkActivated(String(href), Number(button) | 0, !!c, !!s, !!a, !!m); });
  };
  window.__zelvanLinkActivated = activated;
  window.addEventListener('message', function (e) {
    var d = e.data;
    if (e.source === window || !d || !Array.isArray(d.__zelvanLink) || d.__zelvanLink.length !== 6) return;
    activated.apply(null, d.__zelvanLink);
  }, true);
  new QWebChannel(qt.webChannelTransport, function (channel) {
    sink = channel.objects.zelvanMessages;
    var q = pending; pending = [];
    q.forEach(function (fn) { fn(sink); });
    var told = false;
    var loaded = function () {
      if (told) return;
      told = true;
      sink.documentLoaded(String(location.href));
    };
    if (document.readyState === 'complete') loaded();
    else window.addEventListener('load', loaded);
  });
})();
