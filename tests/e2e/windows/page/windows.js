// Drives the windows end to end: installs a menu, answers its choice by opening a display window and
// answering the update offer by navigation, and reports every event to the test's loopback listener
// (the backend origin of this test build).
(function () {
  const REPORT = '@VARNOCK_BACKEND_ORIGIN@/report';
  const NONCE = '0123456789abcdef0123456789abcdef';
  const UPDATE = 'https://varnock-update.invalid/' + NONCE;
  const role = location.search.indexOf('display') >= 0 ? 'display' : 'main';

  function report(stage, answers) {
    return fetch(REPORT, {
      method: 'POST',
      mode: 'no-cors',
      body: JSON.stringify({ stage: role + ':' + stage, answers: answers }),
    }).catch(function () {});
  }

  function shellDescription() {
    const s = window.__VARNOCK_ENGINE_UI_SHELL__;
    return s ? { frozen: Object.isFrozen(s), nativeMenu: s.nativeMenu, returnScheme: s.returnScheme } : null;
  }

  const MENU = [
    { label: '&Test', items: [
      { id: 'test.ping', label: '&Ping', shortcut: 'CmdOrCtrl+Shift+K' },
      { standard: 'separator' },
      { standard: 'quit' },
    ] },
    { label: '&Edit', items: [{ standard: 'copy' }, { standard: 'paste' }] },
  ];
  let menuInstalled = false;

  async function installMenu() {
    if (menuInstalled || role !== 'main') return;
    try {
      const answer = await window.__VARNOCK_INVOKE__('shell_menu', { menu: MENU });
      if (answer === true) {
        menuInstalled = true;
        report('menu-installed', true);
      }
    } catch (e) {
      report('menu-failed', String(e));
    }
  }

  addEventListener('varnock-shell-window-active', function (e) {
    if (e.detail && e.detail.active) installMenu();
  });

  // Counted by the page itself: the test tells one start's return from another's by it.
  let returns = 0;
  addEventListener('varnock-shell-return', function () {
    returns += 1;
    report('return', { href: location.href, seen: returns });
  });

  addEventListener('varnock-shell-menu', function (e) {
    report('menu', { id: e.detail });
    if (role !== 'main' || e.detail !== 'test.ping') return;
    const opened = window.open('varnock-app://localhost/index.html?display=1', '_blank', 'width=200,height=100');
    report('opened', { returned: opened === null });
    setTimeout(function () {
      location.href = UPDATE + '/ready';
      setTimeout(function () {
        location.href = UPDATE + '/gate?safe=0&reason=A%20clock+runs';
        setTimeout(function () {
          location.href = 'https://varnock-update.invalid/ffffffffffffffffffffffffffffffff/later';
          setTimeout(function () { report('after-update', { href: location.href }); }, 300);
        }, 200);
      }, 200);
    }, 200);
  });

  function start() {
    report('loaded', { shell: shellDescription(), windowActive: document.documentElement.dataset.windowActive || null });
    installMenu();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
