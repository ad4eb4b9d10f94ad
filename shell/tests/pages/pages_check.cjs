// The desktop program's own pages in headless Chromium, served with the
// bytes and policy the program serves them with (from a manifest the test
// writes), under a stand-in of the window's page API. The local node and the
// maker's two nodes are answered here; every other request is aborted.
// Usage: node pages_check.cjs <scenario> <manifest.json> <public node> <relay node> <LAN node>
// Prints one line per failed check and exits 1 when any failed.
const fs = require('fs');
const { chromium } = require('playwright-core');

const [scenario, manifestPath, PUBLIC, RELAY, LAN] = process.argv.slice(2);
const LOCAL = 'http://127.0.0.1:8080';
const ORIGIN = 'http://shell.test';
const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
const failures = [];
function check(ok, what) { if (!ok) failures.push(what); }
function eq(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    failures.push(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const NOT_FOUND = 'Not found. Please check: Block height (#), address (zPub/0x), or tx hash.';

// The window's page API: records every command; answers as the config says.
function pageApi(config) {
  window.__calls = [];
  window.__started = Date.now();
  window.__checkedAfter = null;
  window.__listeners = {};
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  const invoke = (cmd, args) => {
    window.__calls.push(cmd);
    if (cmd === 'check_update') window.__checkedAfter = Date.now() - window.__started;
    if (cmd === 'start_node') return Promise.resolve('node available on http://127.0.0.1:8080');
    if (cmd === 'check_update') return Promise.resolve(config.update);
    if (cmd === 'install_update') return Promise.resolve('installed version 3.2.2');
    return Promise.reject('Command ' + cmd + ' not found');
  };
  window.__ZANVO_DESKTOP__ = {
    core: { invoke },
    invoke,
    event: { listen: (name, cb) => { (window.__listeners[name] = window.__listeners[name] || []).push(cb); return Promise.resolve(() => {}); } },
    nodes: config.nodes,
  };
}

// nodes: base -> handler(request path, body) returning {status, json|body} or 'abort'.
async function open(browser, pagePath, { nodes = {}, update = null, storage = {}, clock = false } = {}) {
  const context = await browser.newContext();
  const w = { context, pageErrors: [], dialogs: [], nodeRequests: [], outside: [], acceptDialogs: false };
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (url.startsWith(ORIGIN + '/')) {
      const entry = manifest[new URL(url).pathname];
      if (!entry) return route.fulfill({ status: 404, body: 'missing' });
      const headers = { 'content-type': entry.type };
      if (entry.csp) headers['content-security-policy'] = entry.csp;
      return route.fulfill({ status: 200, headers, body: fs.readFileSync(entry.file) });
    }
    const base = Object.keys(nodes).find((b) => url.startsWith(b + '/'));
    if (!base) { w.outside.push(url); return route.abort(); }
    const rest = url.slice(base.length);
    const body = route.request().postData();
    w.nodeRequests.push({ base, path: rest, body: body ? JSON.parse(body) : null });
    const answer = nodes[base](rest, body ? JSON.parse(body) : null);
    if (answer === 'abort') return route.abort('connectionrefused');
    const headers = { 'access-control-allow-origin': '*' };
    if (answer.json !== undefined) {
      return route.fulfill({ status: answer.status || 200, headers, contentType: 'application/json', body: JSON.stringify(answer.json) });
    }
    return route.fulfill({ status: answer.status || 200, headers, contentType: 'text/plain', body: answer.body || '' });
  });
  const page = await context.newPage();
  w.page = page;
  page.on('pageerror', (e) => w.pageErrors.push(e.message));
  page.on('dialog', (d) => { w.dialogs.push(d.message()); (w.acceptDialogs ? d.accept() : d.dismiss()).catch(() => {}); });
  if (clock) await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.addInitScript(pageApi, { update, nodes: { local: LOCAL, publicNode: PUBLIC, relayNode: RELAY, lan: LAN } });
  if (Object.keys(storage).length) {
    await page.addInitScript((s) => {
      if (!sessionStorage.getItem('seeded')) {
        Object.entries(s).forEach(([k, v]) => localStorage.setItem(k, v));
        sessionStorage.setItem('seeded', '1');
      }
    }, storage);
  }
  await page.goto(ORIGIN + pagePath, { waitUntil: 'load' });
  return w;
}
// Each wait is for the event a check needs; the deadline only guards against
// its never coming, so it is generous for a loaded machine.
const GUARD_MS = 20000;
async function until(page, fn, arg, ms = GUARD_MS) {
  return waitFor(() => page.evaluate(fn, arg), ms);
}
// The same for what the test records itself (dialogs, requests).
async function waitFor(condition, ms = GUARD_MS) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
    if (await condition()) return true;
  }
  return !!(await condition());
}
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const calls = (page) => page.evaluate(() => window.__calls.slice());
function clean(w, what) {
  eq(w.pageErrors, [], `${what}: page errors`);
  eq(w.outside, [], `${what}: requests outside the nodes`);
}
const health = (status = 200) => (p) => (p === '/health' ? { status, body: 'OK' } : { status: 404, body: '<html>explorer</html>' });

const scenarios = {
  // The current web-app page: one start_node, the local node as base, every
  // path but the page's own files sent there, the update offer at 5 s.
  async current(browser) {
    const update = { available: true, current_version: '3.2.1', version: '3.2.2' };
    const begun = Date.now();
    const w = await open(browser, '/veltrum/index.html', { nodes: { [LOCAL]: (p) => (p === '/health' ? { body: 'OK' } : { json: { path: p } }) }, update, clock: true });
    const { page } = w;
    check(await until(page, () => localStorage.getItem('zanvo.apiBase') === 'http://127.0.0.1:8080'), 'current: the local node becomes the base');
    eq(await page.textContent('#vlt-node'), LOCAL, 'current: the base is shown');
    eq(await page.evaluate(() => fetch('/api/wallet/accounts').then((r) => r.json())), { path: '/api/wallet/accounts' }, 'current: /api goes to the node');
    eq(await page.evaluate(() => fetch('/governance/stats?x=1').then((r) => r.json())), { path: '/governance/stats?x=1' }, 'current: any path goes to the node');
    eq(await page.evaluate(() => fetch('/veltrum/logo.png').then((r) => r.headers.get('content-type'))), 'image/png', 'current: files stay local');
    eq(await page.evaluate(() => fetch('/index.html').then((r) => r.status)), 200, 'current: the start page stays local');
    eq(w.nodeRequests.map((r) => r.path), ['/health', '/api/wallet/accounts', '/governance/stats?x=1'], 'current: node requests');
    await page.clock.runFor(5100);
    check(await waitFor(() => w.dialogs.length > 0), 'current: the update is offered');
    const after = await page.evaluate(() => window.__checkedAfter);
    // The installed clock also flows with real time, so a loaded machine adds
    // what the steps above took; the check must not come before 5 s.
    const flowed = Date.now() - begun;
    check(after !== null && after >= 5000 && after <= 5100 + flowed, `current: the update check comes 5 s after the load (${after} ms, ${flowed} ms real)`);
    eq(w.dialogs, ['Une mise a jour est disponible.\n\nVersion actuelle: 3.2.1\nNouvelle version: 3.2.2\n\nVoulez-vous installer la mise a jour maintenant ?'], 'current: the update dialog');
    eq(await calls(page), ['start_node', 'check_update'], 'current: declining installs nothing');
    eq(await page.evaluate(() => document.getElementById('vlt-loading')), null, 'current: the loading screen is gone');
    eq(await page.evaluate(() => document.querySelector('.wallet-setup h2').textContent), 'Configurez votre wallet', 'current: setup texts in French');
    eq(await page.evaluate(() => window.__violations), [], 'current: policy violations');
    clean(w, 'current');
  },
  // Accepting installs once; an offer without versions names them in words.
  async accept(browser) {
    const w = await open(browser, '/veltrum/index.html', { nodes: { [LOCAL]: health() }, update: { available: true, current_version: '', version: null }, clock: true });
    w.acceptDialogs = true;
    await w.page.clock.runFor(5100);
    check(await until(w.page, () => window.__calls.includes('install_update')), 'accept: the update is installed');
    eq(w.dialogs, ['Une mise a jour est disponible.\n\nVersion actuelle: actuelle\nNouvelle version: nouvelle\n\nVoulez-vous installer la mise a jour maintenant ?'], 'accept: dialog');
    eq(await calls(w.page), ['start_node', 'check_update', 'install_update'], 'accept: one install');
    // The event the shell never sends still has its dialog.
    await w.page.evaluate(() => window.__listeners['zanvo://update-available'].forEach((cb) => cb({ event: 'zanvo://update-available', payload: { version: '9.9.9' } })));
    check(await waitFor(() => w.dialogs.length > 1), 'accept: the event has its dialog');
    check(await until(w.page, () => window.__calls.filter((c) => c === 'install_update').length === 2), 'accept: the event dialog installs');
    eq(w.dialogs[1], 'Mise a jour detectee: 9.9.9\n\nInstaller maintenant ?', 'accept: event dialog');
    eq((await calls(w.page)).filter((c) => c === 'install_update').length, 2, 'accept: the event dialog installs');
    clean(w, 'accept');
  },
  // The exchange panel: shown only while a wallet is stored; against the
  // local node, which serves none of its paths, no balance and a failed exchange.
  async exchange(browser) {
    const nodeFallback = (p, b) => (p === '/health' ? { body: 'OK' } : b ? { status: 405, body: 'Method Not Allowed' } : { body: '<html>explorer</html>' });
    const w = await open(browser, '/veltrum/index.html', { nodes: { [LOCAL]: nodeFallback }, clock: true });
    const { page } = w;
    check(await until(page, () => localStorage.getItem('zanvo.apiBase') === 'http://127.0.0.1:8080'), 'exchange: base');
    eq(await page.isVisible('#vlt-swap-open'), false, 'exchange: no wallet, no button');
    await page.evaluate(() => localStorage.setItem('vlt_wallet', JSON.stringify({ address: '0x' + '1'.repeat(40) })));
    await page.clock.runFor(2100);
    eq(await page.isVisible('#vlt-swap-open'), true, 'exchange: a stored wallet shows the button');
    await page.click('#vlt-swap-open');
    await page.fill('#vlt-swap-amount', '1.5');
    await page.fill('#vlt-swap-password', 'pw');
    await page.clock.runFor(500);
    await page.click('#vlt-swap-go');
    check(await until(page, () => document.getElementById('vlt-swap-result').textContent !== ''), 'exchange: an outcome is shown');
    eq(await page.textContent('#vlt-swap-result'), 'Echange echoue', 'exchange: the exchange fails');
    eq(await page.textContent('#vlt-swap-balance'), '', 'exchange: no balance');
    const call = w.nodeRequests.find((r) => r.path === '/api/wallet/contract-call');
    eq(call && call.body, { address: '0x' + '1'.repeat(40), contractAddress: '0x0000000000000000000000000000000000001001', method: 'deposit()', params: [], password: 'pw', value: '0x14d1120d7b160000' }, 'exchange: wrapping is a deposit of base units');
    check(w.nodeRequests.some((r) => r.path === '/api/wallet/info/0x' + '1'.repeat(40)), 'exchange: the balance is asked');
    clean(w, 'exchange');
  },
  // No update: no dialog. A base that stops answering hands over to the next
  // candidate, which is stored; an error status is returned as it is.
  async failover(browser) {
    let localUp = true;
    const nodes = {
      [LOCAL]: (p) => (localUp ? (p === '/health' ? { body: 'OK' } : { json: { from: 'local' } }) : 'abort'),
      [PUBLIC]: (p) => (p === '/api/broken' ? { status: 500, json: { message: 'down' } } : { json: { from: 'public' } }),
      [RELAY]: () => 'abort',
    };
    const w = await open(browser, '/veltrum/index.html', { nodes, update: { available: false, current_version: '3.2.1', version: null }, clock: true });
    const { page } = w;
    check(await until(page, () => localStorage.getItem('zanvo.apiBase') === 'http://127.0.0.1:8080'), 'failover: local first');
    localUp = false;
    eq(await page.evaluate(() => fetch('/api/wallet/accounts').then((r) => r.json())), { from: 'public' }, 'failover: the next candidate answers');
    eq(await stored(page, 'zanvo.apiBase'), PUBLIC, 'failover: the answering candidate is stored');
    eq(await page.evaluate(() => fetch('/api/broken').then((r) => r.status)), 500, 'failover: an error status comes back unchanged');
    eq(await stored(page, 'zanvo.apiBase'), PUBLIC, 'failover: an error status keeps the base');
    nodes[PUBLIC] = () => 'abort';
    eq(await page.evaluate(() => fetch('/api/x').then(() => 'answered', (e) => e.name)), 'TypeError', 'failover: with no node the first error is raised');
    await page.clock.runFor(5100);
    check(await until(page, () => window.__calls.includes('check_update')), 'failover: the update is checked');
    // An offer would come with the check's answer, which a tick of the page's
    // own clock has delivered once this round trip is through.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    eq(w.dialogs, [], 'failover: no update, no dialog');
    eq(await calls(page), ['start_node', 'check_update'], 'failover: commands');
    clean(w, 'failover');
  },
  // The earlier page keeps a stored base first, else prefers the public node,
  // and sends only the node's own addresses there.
  async earlier(browser) {
    const all = { [LOCAL]: health(), [PUBLIC]: (p) => (p === '/health' ? { body: 'OK' } : { json: { from: 'public' } }), [RELAY]: health() };
    const w = await open(browser, '/veltrum/veltrum/index.html', { nodes: all });
    check(await until(w.page, () => !!localStorage.getItem('zanvo.apiBase')), 'earlier: a base is chosen');
    eq(await stored(w.page, 'zanvo.apiBase'), PUBLIC, 'earlier: the public node is preferred');
    eq(await w.page.evaluate(() => fetch('/api/governance/stats').then((r) => r.json())), { from: 'public' }, 'earlier: /api goes to the node');
    eq(await w.page.evaluate(() => fetch('/governance/stats').then((r) => r.status)), 404, 'earlier: other paths stay local');
    eq(w.nodeRequests.filter((r) => r.path !== '/health').map((r) => r.path), ['/api/governance/stats'], 'earlier: node requests');
    // The update check comes 5 s after the load, which a loaded machine may reach by now.
    eq((await calls(w.page)).filter((c) => c !== 'check_update'), ['start_node'], 'earlier: start_node once');
    clean(w, 'earlier');
    const kept = await open(browser, '/veltrum/veltrum/index.html', { nodes: all, storage: { 'zanvo.apiBase': LOCAL } });
    check(await until(kept.page, () => window.__calls.length > 0), 'earlier: started');
    check(await waitFor(() => kept.nodeRequests.length > 0), 'earlier: a node is asked');
    eq(await stored(kept.page, 'zanvo.apiBase'), LOCAL, 'earlier: a stored base stays first');
    eq(kept.nodeRequests.map((r) => r.base)[0], LOCAL, 'earlier: the stored base is tried first');
  },
  // The older explorer: height over JSON-RPC, the block list, the search rules.
  async explorer(browser) {
    const block = (h) => ({ height: h, hash: '0xhash' + h, previous_hash: '0xprev', validator: 'zPubval', timestamp: 1767225600, transaction_ids: [], full_transactions: [], transactions: [] });
    const rpcAnswer = (b) => {
      const m = b.method;
      if (m === 'get_latest_block') return { jsonrpc: '2.0', id: b.id, result: block(5) };
      if ((m === 'get_block_by_height' || m === 'get_full_block') && b.params.height <= 5) return { jsonrpc: '2.0', id: b.id, result: block(b.params.height) };
      if (m === 'get_wallet_info') return { jsonrpc: '2.0', id: b.id, result: { zanvo_address: 'zPub' + 'a'.repeat(40), evm_address: '0x' + 'a'.repeat(40), balance_formatted: '12.5 ZANVO', wallet_name: 'W', tx_count: 3, tx_sent: 1, tx_received: 2 } };
      return { jsonrpc: '2.0', id: b.id, error: { code: -32000, message: 'Block not found' } };
    };
    const nodes = {
      [LOCAL]: (p, b) => (p === '/' ? { body: 'node' } : p === '/jsonrpc' ? { json: rpcAnswer(b) } : p === '/validators' ? { json: { validators: [{ address: 'zPubv1', stake: 100, active: true }] } } : { status: 404 }),
    };
    const w = await open(browser, '/explorer-old.html', { nodes });
    const { page } = w;
    check(await until(page, () => document.getElementById('s-height').textContent === '#5'), 'explorer: the height is shown');
    eq(await stored(page, 'zanvo.explorer.apiBase'), LOCAL, 'explorer: the local node is stored');
    check(await until(page, () => document.querySelectorAll('#blocks tbody tr').length === 6), 'explorer: the newest block and the ones before');
    eq(await page.textContent('#s-rpc'), LOCAL + '/jsonrpc', 'explorer: the JSON-RPC address');
    const rpcBody = w.nodeRequests.find((r) => r.path === '/jsonrpc').body;
    eq([rpcBody.jsonrpc, typeof rpcBody.id], ['2.0', 'number'], 'explorer: request shape');
    const before = w.nodeRequests.length;
    for (const q of ['hello', 'zpubabc', 'x0']) {
      await page.fill('#query', q);
      await page.click('#search button');
    }
    check(await waitFor(() => w.dialogs.length >= 3), 'explorer: each text is answered');
    eq(w.dialogs, [NOT_FOUND, NOT_FOUND, NOT_FOUND], 'explorer: texts that are no height or address');
    eq(w.nodeRequests.slice(before).filter((r) => r.path === '/jsonrpc' && !['get_latest_block', 'get_block_by_height'].includes(r.body.method)).length, 0, 'explorer: no request for them');
    await page.fill('#query', '99');
    await page.click('#search button');
    await waitFor(() => w.dialogs.length >= 4);
    eq(w.dialogs.length, 4, 'explorer: an unknown height is not found');
    check(w.nodeRequests.some((r) => r.body && r.body.method === 'get_full_block' && r.body.params.height === 99), 'explorer: a height is asked with get_full_block');
    await page.fill('#query', '3');
    await page.click('#search button');
    check(await until(page, () => !!document.querySelector('#block-view')), 'explorer: block view');
    await page.fill('#query', '0x' + 'a'.repeat(40));
    await page.click('#search button');
    check(await until(page, () => !!document.querySelector('#address-view')), 'explorer: address view');
    check((await page.textContent('#address-view')).includes('12.5 ZANVO'), 'explorer: the balance is shown');
    await page.click('button[data-tab="validators"]');
    check(await until(page, () => document.querySelectorAll('#validators tbody tr').length === 1), 'explorer: validators');
    eq(await page.$$eval('#validators td', (tds) => [tds[2].textContent, tds[4].textContent]), ['—', '—'], 'explorer: missing figures are not invented');
    eq(await page.evaluate(() => window.__violations), [], 'explorer: policy violations');
    clean(w, 'explorer');
  },
  // No candidate answers: the connection texts, with the JSON-RPC address.
  async offline(browser) {
    const w = await open(browser, '/explorer-old.html', { nodes: { [LOCAL]: () => 'abort', [PUBLIC]: () => 'abort', [RELAY]: () => 'abort' } });
    check(await until(w.page, () => !!document.querySelector('.offline')), 'offline: the texts are shown');
    eq(await w.page.textContent('.offline h2'), '❌ Unable to connect to Zanvo Network RPC Endpoint.', 'offline: heading');
    eq(await w.page.textContent('.offline p'), 'Make sure the node is running at: ' + LOCAL + '/jsonrpc', 'offline: address');
    eq(await stored(w.page, 'zanvo.explorer.apiBase'), null, 'offline: nothing stored');
    clean(w, 'offline');
  },
  // The local node down: the next candidate that answers is chosen and stored.
  async explorerFailover(browser) {
    const answer = (p, b) => (p === '/' ? { body: 'node' } : { json: { jsonrpc: '2.0', id: b && b.id, result: { height: 7, hash: '0x7', transaction_ids: [], full_transactions: [] } } });
    const w = await open(browser, '/explorer-old.html', { nodes: { [LOCAL]: () => 'abort', [PUBLIC]: answer, [RELAY]: answer } });
    check(await until(w.page, () => document.getElementById('s-height').textContent === '#7'), 'explorerFailover: height from the public node');
    eq(await stored(w.page, 'zanvo.explorer.apiBase'), PUBLIC, 'explorerFailover: stored');
    eq(w.nodeRequests.some((r) => r.base === RELAY), false, 'explorerFailover: the relay is not needed');
    clean(w, 'explorerFailover');
    // The chosen node stops answering JSON-RPC: the call is repeated on the others.
    const late = await open(browser, '/explorer-old.html', { nodes: { [LOCAL]: (p) => (p === '/' ? { body: 'node' } : 'abort'), [PUBLIC]: () => 'abort', [RELAY]: answer } });
    check(await until(late.page, () => document.getElementById('s-height').textContent === '#7'), 'explorerFailover: height from the relay');
    eq(await stored(late.page, 'zanvo.explorer.apiBase'), RELAY, 'explorerFailover: the answering node is stored');
    eq(late.nodeRequests.filter((r) => r.path === '/jsonrpc').map((r) => r.base).slice(0, 3), [LOCAL, PUBLIC, RELAY], 'explorerFailover: candidates in order');
    clean(late, 'explorerFailover (late)');
  },
  // The node's own pages inside the program turn only to nodes its policy
  // allows: the start page to the LAN node, the explorer to the public node.
  async nodePages(browser) {
    const any = (p, b) => (p === '/health' ? { body: 'OK' } : b ? { json: { jsonrpc: '2.0', id: b.id, result: null } } : { json: {} });
    const start = await open(browser, '/index.html', { nodes: { [LOCAL]: () => 'abort', [LAN]: any } });
    check(await until(start.page, (want) => document.getElementById('rpc-url').textContent === want, LAN + '/jsonrpc'),
          'nodePages: the start page turns to the LAN node');
    eq(await start.page.evaluate(() => window.__violations), [], 'nodePages: start page policy violations');
    clean(start, 'nodePages (start page)');
    const explorer = await open(browser, '/explorer.html', { nodes: { [LOCAL]: () => 'abort', [PUBLIC]: any, [RELAY]: any } });
    const reached = () => explorer.nodeRequests.some((r) => r.base === PUBLIC);
    const turned = await waitFor(reached);
    await sleep(300);  // a settle before the checks that nothing else happened
    check(turned, 'nodePages: the explorer turns to the public node');
    eq(await explorer.page.evaluate(() => window.__violations), [], 'nodePages: explorer policy violations');
    eq(explorer.outside, [], 'nodePages: explorer requests outside the nodes');
  },
};

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    await scenarios[scenario](browser);
  } catch (e) {
    failures.push(`${scenario}: ${e.stack || e}`);
  } finally {
    await browser.close();
  }
  failures.forEach((f) => console.log('FAIL ' + f));
  process.exit(failures.length ? 1 : 0);
})();
