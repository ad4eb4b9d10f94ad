(function () {
  var TEXTS = {
    'Create Wallet': 'Creer un wallet',
    'Import Wallet': 'Importer un wallet',
    'Set up your wallet': 'Configurez votre wallet',
    'Secure your wallet': 'Securisez votre wallet',
    'Recovery Phrase': 'Phrase de recuperation',
    'Continue': 'Continuer',
    'Back': 'Retour',
    'Confirm': 'Confirmer',
    'Get Started': 'Commencer',
    'I have saved it': "Je l'ai sauvegardee"
  };
  function removeLoading() {
    var loading = document.getElementById('vlt-loading');
    if (loading) loading.remove();
  }
  function adjust() {
    Array.prototype.forEach.call(document.querySelectorAll('button, h1, h2, h3'), function (el) {
      if (el.children.length === 0 && TEXTS.hasOwnProperty(el.textContent.trim())) el.textContent = TEXTS[el.textContent.trim()];
    });
    var terms = document.querySelector('.wallet-terms');
    var footer = document.getElementById('vlt-footer');
    if (terms && footer && terms.parentNode !== footer) footer.appendChild(terms);
    Array.prototype.forEach.call(document.querySelectorAll('.wallet-setup'), function (panel) {
      panel.style.width = 'min(1100px, 96vw)';
      panel.style.maxWidth = 'min(1100px, 96vw)';
    });
    var root = document.getElementById('root');
    if (root && root.children.length > 0) removeLoading();
  }
  var pending = null;
  function later() {
    clearTimeout(pending);
    pending = setTimeout(adjust, 120);
  }
  window.addEventListener('load', function () {
    adjust();
    new MutationObserver(later).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  setTimeout(removeLoading, 8000);
})();
