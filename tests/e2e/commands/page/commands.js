// Calls the page commands the way the page does and reports each answer to the test's loopback
// listener (the backend origin of this test build).
(function () {
  const REPORT = '@VARNOCK_BACKEND_ORIGIN@/report';
  const TEXT = 'Rank,Player,Club,Points\r\n1,M\u00fcller \u00c4nne,"Nord, Ost",+42.5\r\n2,\u674e\u96f7,\u2014,-3\r\n';

  async function call(name, args) {
    try {
      return { ok: await window.__VARNOCK_INVOKE__(name, args) };
    } catch (e) {
      return { error: String(e) };
    }
  }

  function report(stage, answers) {
    return fetch(REPORT, {
      method: 'POST',
      body: JSON.stringify({ stage: stage, answers: answers }),
    }).catch(function () {});
  }

  async function run() {
    const checks = {
      closeWindow: await call('window.close', {}),
      maximize: await call('window.toggle_maximize', {}),
      restore: await call('window.toggle_maximize', {}),
      unknown: await call('shell', {}),
      menuWithoutMenu: await call('shell_menu', {}),
      saveWithoutText: await call('save_csv', { filename: 'x' }),
      sessionCapitals: await call('ostrel_session', { op: 'GET' }),
      tooLarge: await call('save_csv', { filename: 'x', text: 'x'.repeat(33554433) }),
    };
    await report('checks', checks);
    const saved = await call('save_csv', { filename: 'reports/Final: standings', text: TEXT });
    await report('save', saved);
    // Then the longest suggestion the page makes, again and again: 180 characters of a script
    // written in three bytes each.
    const longest = 'reports/' + '\u674e'.repeat(180);
    for (let i = 1; i <= 8; i++) {
      await report('save-' + i, await call('save_csv', { filename: longest, text: TEXT }));
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();
