(function (page) {
  // page.localFirst: the local node is the first candidate, not the last;
  // page.toNode(url): whether a request of the page goes to the node.
  var api = window.__ZANVO_DESKTOP__;
  if (!api && location.protocol !== 'zanvo:') return;
  var S = window.ZANVO_SHELL_SETTINGS || {};
  var LOCAL = 'http://127.0.0.1:8080';
  var KEY = 'zanvo.apiBase';
  function invoke(cmd, args) {
    var call = (api && api.core && api.core.invoke) || (api && api.invoke);
    if (!call) return Promise.reject(new Error('desktop bridge unavailable'));
    try { return Promise.resolve(call(cmd, args)); } catch (e) { return Promise.reject(e); }
  }
  var saved = '';
  try { saved = localStorage.getItem(KEY) || ''; } catch (e) {}
  var candidates = [];
  var order = page.localFirst ? [LOCAL, saved, S.publicNode, S.relayNode] : [saved, S.publicNode, S.relayNode, LOCAL];
  order.forEach(function (c) {
    if (c && candidates.indexOf(c) < 0) candidates.push(c);
  });
  var base = candidates[0];
  function choose(c) {
    base = c;
    try { localStorage.setItem(KEY, c); } catch (e) {}
    var shown = document.getElementById('vlt-node');
    if (shown) shown.textContent = c;
  }
  var nativeFetch = window.fetch.bind(window);

  invoke('start_node').catch(function () {});

  (async function () {
    var found = false;
    for (var i = 0; i < candidates.length && !found; i++) {
      try {
        var r = await nativeFetch(candidates[i] + '/health');
        if (r.ok) { choose(candidates[i]); found = true; }
      } catch (e) {}
    }
    var state = document.getElementById('vlt-health');
    if (state) state.textContent = found ? 'en ligne' : 'hors ligne';
  })();

  window.fetch = async function (input, init) {
    if (!page.toNode(input)) return nativeFetch(input, init);
    var first = base;
    try {
      return await nativeFetch(first + input, init);
    } catch (error) {
      for (var i = 0; i < candidates.length; i++) {
        if (candidates[i] === first) continue;
        try {
          var answer = await nativeFetch(candidates[i] + input, init);
          choose(candidates[i]);
          return answer;
        } catch (e) {}
      }
      throw error;
    }
  };

  function install() { invoke('install_update').catch(function () {}); }
  setTimeout(function () {
    invoke('check_update').then(function (u) {
      if (!u || u.available !== true) return;
      var text = 'Une mise a jour est disponible.\n\n' +
        'Version actuelle: ' + (u.current_version || 'actuelle') + '\n' +
        'Nouvelle version: ' + (u.version || 'nouvelle') + '\n\n' +
        'Voulez-vous installer la mise a jour maintenant ?';
      if (window.confirm(text)) install();
    }).catch(function () {});
  }, 5000);

  if (api && api.event && api.event.listen) {
    api.event.listen('zanvo://update-available', function (event) {
      var version = (event && event.payload && event.payload.version) || 'nouvelle version';
      if (window.confirm('Mise a jour detectee: ' + version + '\n\nInstaller maintenant ?')) install();
    });
  }
})
