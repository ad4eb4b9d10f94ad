(function () {
  window.addEventListener('error', function (e) {
    var message = String((e && e.message) || '');
    if (message.indexOf('map') < 0 && message.indexOf('undefined') < 0) return;
    e.preventDefault();
    console.warn('Erreur ignoree:', message);
    var loading = document.getElementById('vlt-loading');
    if (loading) loading.remove();
  });
})();
