// Drives the node's pages in headless Chromium against a running node on
// loopback. Every request that leaves the node's origin is recorded and
// aborted, so nothing is fetched from outside. One browser per run.
// Usage: node pages_check.cjs <scenario> <node base URL> <artifact dir> [node pid]
// Prints one line per failed check and exits 1 when any failed.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [scenario, base, artifacts, nodePid] = process.argv.slice(2);
const PRIMARY = 'https://node.zanvo.network';
const RELAY = 'https://relay.zanvo.network';
const failures = [];
function check(ok, what) { if (!ok) failures.push(what); }
function eq(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    failures.push(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits for what the test needs, a deadline only guarding against its never coming.
async function until(condition, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await condition()) return true;
    await sleep(50);
  }
  return !!(await condition());
}

async function rpc(method, params) {
  const r = await fetch(base + '/jsonrpc', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', method, params: params || {}, id: 1 }),
  });
  return (await r.json()).result;
}

// A page with its watchers: console errors, page errors, failed requests,
// HTTP errors, alerts, requests to the node and outside requests.
async function open(context, url, options = {}) {
  const page = await context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  const w = { page, consoleErrors: [], pageErrors: [], failed: [], httpErrors: [], alerts: [], nodeRequests: [], outside: [] };
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) w.consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => w.pageErrors.push(e.message));
  page.on('dialog', (d) => { w.alerts.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('request', (r) => {
    if (r.url().startsWith(base + '/')) w.nodeRequests.push({ url: r.url(), method: r.method(), body: r.postData() });
    else if (!r.url().startsWith('data:')) w.outside.push(r.url());
  });
  page.on('requestfailed', (r) => w.failed.push(r.url()));
  page.on('response', (r) => { if (r.status() >= 400) w.httpErrors.push(`${r.status()} ${r.url()}`); });
  if (options.wallet) await page.addInitScript(mockWallet, options.wallet);
  if (url) await page.goto(url, { waitUntil: 'load' });
  return w;
}

// An EIP-1193 wallet that records its requests. `answers` maps a method to a
// result, or to {error: {code, message}}; `calls` maps call data prefixes of
// eth_call to results ("prefix@address" for a call to that address alone).
function mockWallet(config) {
  window.__walletCalls = [];
  window.ethereum = {
    isMetaMask: true,
    request: async ({ method, params }) => {
      window.__walletCalls.push({ method, params: params === undefined ? null : params });
      if (method === 'eth_call' && config.calls) {
        const { to, data } = params[0];
        for (const key of Object.keys(config.calls)) {
          const [prefix, at] = key.split('@');
          if (data.startsWith(prefix) && (!at || at === to)) return config.calls[key];
        }
        return '0x';
      }
      const a = (config.answers || {})[method];
      if (a && a.error) { const e = new Error(a.error.message); e.code = a.error.code; throw e; }
      if (a !== undefined) return a;
      if (method === 'eth_sendTransaction') return '0x' + 'ab'.repeat(32);
      return null;
    },
  };
}

// Screenshot at both widths, nothing wider than the viewport, no console
// error and no failed request except the outside ones the page may name.
async function layout(context, name, url, options = {}) {
  for (const width of [1280, 375]) {
    const w = await open(context, null, { viewport: { width, height: 900 }, wallet: options.wallet });
    await w.page.goto(url, { waitUntil: 'load' });
    if (options.ready) await w.page.waitForFunction(options.ready, null, { timeout: 10000 });
    await w.page.waitForTimeout(300);
    const over = await w.page.evaluate(() => {
      const vw = document.documentElement.clientWidth;
      const wide = [];
      if (document.documentElement.scrollWidth > vw) wide.push(`document ${document.documentElement.scrollWidth}px`);
      for (const el of document.querySelectorAll('body *')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || getComputedStyle(el).position === 'fixed') continue;
        let clipped = false;
        for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
          const s = getComputedStyle(p);
          if (s.overflowX !== 'visible' || s.display === 'none') { clipped = true; break; }
        }
        if (!clipped && (r.right > vw + 1 || r.left < -1)) wide.push(`${el.tagName}.${el.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
      return wide.slice(0, 5);
    });
    eq(over, [], `${name} at ${width}px: wider than the viewport`);
    for (const [inner, outer] of options.contained || []) {
      const sticks = await w.page.evaluate(([i, o]) => {
        const a = document.querySelector(i).getBoundingClientRect(), b = document.querySelector(o).getBoundingClientRect();
        return a.right > b.right + 1 || a.left < b.left - 1 ? `${Math.round(a.left)}..${Math.round(a.right)} in ${Math.round(b.left)}..${Math.round(b.right)}` : '';
      }, [inner, outer]);
      eq(sticks, '', `${name} at ${width}px: ${inner} sticks out of ${outer}`);
    }
    fs.mkdirSync(artifacts, { recursive: true });
    await w.page.screenshot({ path: path.join(artifacts, `${name}-${width}.png`), fullPage: true });
    eq(w.consoleErrors.concat(w.pageErrors), [], `${name} at ${width}px: console errors`);
    eq(w.httpErrors, [], `${name} at ${width}px: HTTP errors`);
    const unexpected = w.failed.filter((u) => !(options.external || []).some((e) => u.startsWith(e)));
    eq(unexpected, [], `${name} at ${width}px: failed requests`);
    await w.page.close();
  }
}

const text = (page, sel) => page.locator(sel).first().textContent({ timeout: 10000 });
const waitText = (page, sel, want) =>
  page.waitForFunction(([s, t]) => { const e = document.querySelector(s); return e && e.textContent.includes(t); }, [sel, want], { timeout: 15000 })
    .then(() => true, () => false);

// ---------------------------------------------------------------- explorer
async function explorer(context) {
  const b0 = await rpc('get_full_block', { height: 0 });
  const latest = (await rpc('get_latest_block')).height;
  const genesisTx = (b0.transaction_ids || [])[0] || (b0.full_transactions[0] || {}).tx_id;
  const sender = b0.full_transactions[0].sender;
  const viewText = (w) => w.page.locator('#view').textContent();
  const homeReady = (w) => waitText(w.page, '#latest-blocks', '#0');

  // Home: statistics, the latest blocks asked newest first, one after the other.
  let w = await open(context, base + '/explorer');
  check(await homeReady(w), 'home: latest blocks reach #0');
  eq(await text(w.page, '#s-height'), String(latest), 'statistics: block height');
  eq(await text(w.page, '#s-chain'), '0x52736851', 'statistics: chain id');
  eq(await text(w.page, '#network'), '● Mainnet · Chain 1383295057', 'network tag');
  eq(await text(w.page, '#s-gas'), '1 Gwei', 'statistics: gas price');
  check(/^\d+$/.test(await text(w.page, '#s-val')), 'statistics: validator count');
  check(/^[\d,.\s]+$/.test(await text(w.page, '#s-txs')), 'statistics: transactions');
  // Every column of the latest transactions shows in full at a desktop width.
  await w.page.setViewportSize({ width: 1280, height: 900 });
  check(await waitText(w.page, '#latest-txs', 'ZANVO'), 'home: transaction values show');
  for (const table of ['latest-txs', 'latest-blocks'])
    eq(await w.page.evaluate((id) => { const s = document.getElementById(id).parentElement; return s.scrollWidth - s.clientWidth; }, table), 0,
      `home at 1280px: ${table} hidden past the card`);
  const asked = w.nodeRequests.filter((r) => r.body && r.body.includes('get_block_by_height')).map((r) => JSON.parse(r.body).params.height);
  eq(asked, Array.from({ length: Math.min(latest, 9) + 1 }, (_, i) => latest - i), 'home: block heights asked');
  eq(await w.page.locator('#latest-blocks tr').count(), Math.min(latest, 9) + 2, 'home: block rows');
  check(await w.page.locator('#latest-txs a[data-view="tx"]').count() > 0, 'home: transaction hashes show');
  // Search: height, blanks, transaction id, address; back and forward without reload.
  await w.page.evaluate(() => { window.__noReload = 1; });
  const search = async (q) => { await w.page.fill('#q', q); await w.page.press('#q', 'Enter'); };
  await search('   ');
  eq(new URL(w.page.url()).pathname, '/explorer', 'search of blanks does nothing');
  await search('0');
  eq(new URL(w.page.url()).pathname, '/block/0', 'search by height');
  check(await waitText(w.page, '#view', '📦 Block #0'), 'search by height: block view');
  await search(genesisTx);
  await w.page.waitForURL('**/tx/' + genesisTx, { timeout: 5000 }).catch(() => {});
  eq(new URL(w.page.url()).pathname, '/tx/' + genesisTx, 'search by transaction id');
  check(await waitText(w.page, '#view', 'Transaction Details'), 'search by transaction id: found');
  await search(b0.hash);
  await w.page.waitForURL('**/block/' + b0.hash, { timeout: 5000 }).catch(() => {});
  eq(new URL(w.page.url()).pathname, '/block/' + b0.hash, 'search by block hash');
  check(await waitText(w.page, '#view', '📦 Block #0'), 'search by block hash: block view');
  await search(sender);
  eq(new URL(w.page.url()).pathname, '/address/' + sender, 'search by address');
  check(await waitText(w.page, '#view', '📋 Address'), 'search by address: view');
  await w.page.goBack();
  check(await waitText(w.page, '#view', '📦 Block #0'), 'back: block view');
  await w.page.goForward();
  check(await waitText(w.page, '#view', '📋 Address'), 'forward: address view');
  eq(await w.page.evaluate(() => window.__noReload), 1, 'history moves without reload');
  // Display rules.
  eq(await w.page.evaluate(() => {
    const x = window.__explorer, now = Date.now();
    return [x.fa('1000000000000000000'), x.fa(0), x.fa(undefined), x.fa('abc'),
      x.sh('a'.repeat(67), 10), x.sh('b'.repeat(22), 10), x.sh('', 8),
      x.ta(new Date(now - 90000).toISOString()), x.ta(new Date(now - 3 * 86400000).toISOString()), x.ta('')];
  }), ['1.0000 ZANVO', '0.0000 ZANVO', '—', 'abc', 'a'.repeat(10) + '…' + 'a'.repeat(10), 'b'.repeat(22), '—', '1m ago', '3d ago', ''],
  'display rules');
  await w.page.close();

  // Deep links.
  const deep = [
    ['/block/0', ['📦 Block #0', 'Parent Hash', 'genesis', b0.hash, 'Transactions (']],
    ['/block/' + b0.hash, ['📦 Block #0']],
    ['/block/nothing-here', ['Block not found']],
    ['/tx/' + genesisTx, ['💰 Transaction Details', genesisTx, sender, 'Gas Price', '✓ Success']],
    ['/tx/0x' + 'f'.repeat(64), ['Transaction not found: ']],
    ['/address/' + sender, ['📋 Address', 'Balance', 'OUT']],
    ['/token/0x0000000000000000000000000000000000001001', ['WZANVO (Wrapped Zanvo)', 'WZANVO', '18']],
    ['/token/0x0000000000000000000000000000000000001003', ['zWBTC (Wrapped BTC on Zanvo)']],
    ['/token/0xabc', ['Unknown token — may be a custom ERC-20 on Zanvo Network']],
    ['/tx/', ['Latest Blocks']],
    ['/explorer/tx/' + genesisTx, ['Latest Blocks']],
  ];
  for (const [route, wants] of deep) {
    w = await open(context, base + route);
    check(await waitText(w.page, '#view', wants[0]), `${route}: shows ${wants[0]}`);
    await w.page.waitForFunction(() => !document.querySelector('#view .spin'), null, { timeout: 15000 }).catch(() => {});
    const shown = await viewText(w);
    for (const want of wants) check(shown.includes(want), `${route}: shows ${want}`);
    eq(w.consoleErrors.concat(w.pageErrors), [], `${route}: console errors`);
    await w.page.close();
  }

  // A balance the node did not give reads as failed, not as zero.
  const unused = 'zPub' + '0'.repeat(38) + '7f';
  const balances = [
    ['an address without coins', unused, null, '0 ZANVO'],
    ['an address the node refuses', 'abc', null, 'Lecture du solde impossible'],
    ['a node out of reach', unused, (r) => r.abort(), 'Lecture du solde impossible'],
    ['an answer without a balance', unused, (r) => r.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, result: { zanvo_address: unused } }) }), 'Lecture du solde impossible'],
  ];
  for (const [what, address, walletInfo, want] of balances) {
    w = await open(context, null);
    if (walletInfo) {
      await w.page.route(base + '/jsonrpc', (r) =>
        (JSON.parse(r.request().postData()).method === 'get_wallet_info' ? walletInfo(r) : r.continue()));
    }
    await w.page.goto(base + '/address/' + address);
    check(await waitText(w.page, '#view', 'Balance'), `balance of ${what}: address view`);
    eq(await w.page.evaluate(() => Array.from(document.querySelectorAll('#view .row'))
      .filter((r) => r.querySelector('.l').textContent === 'Balance').map((r) => r.querySelector('.v').textContent)),
    [want], `balance of ${what}`);
    await w.page.close();
  }

  // Untrusted text from the chain and from the address bar stays text.
  const marked = process.env.PAGES_MARKUP_VALIDATOR;
  if (marked) {
    w = await open(context, base + '/block/' + latest);
    check(await waitText(w.page, '#view', 'Validator'), 'markup block: validator row');
    check((await viewText(w)).includes(marked), 'markup block: validator shown literally');
    eq(await w.page.evaluate(() => [window.__x, document.querySelectorAll('#view img').length]), [null, 0], 'markup block: nothing ran');
    await w.page.close();
  }
  const evil = '<img src=x onerror=window.__x=1></script>"\'';
  w = await open(context, base + '/address/' + encodeURIComponent(evil));
  check(await waitText(w.page, '#view', 'Balance'), 'markup address: view');
  check((await viewText(w)).includes(evil.slice(0, 14)), 'markup address: shown literally');
  // A node answer with markup in every field.
  await w.page.route(base + '/jsonrpc', async (route) => {
    const req = JSON.parse(route.request().postData());
    const result = {
      get_full_block: { height: 0, hash: evil, previous_hash: evil, validator: evil, timestamp: evil, transactions: evil,
        full_transactions: [{ tx_id: evil, sender: evil, receiver: evil, amount: evil, fee: evil }] },
      get_wallet_info: { zanvo_address: evil, balance_formatted: evil, wallet_name: evil, tx_count: evil },
    }[req.method];
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify(result ? { jsonrpc: '2.0', id: 1, result } : { jsonrpc: '2.0', id: 1, error: { code: -32601, message: 'x' } }) });
  });
  await w.page.evaluate(() => history.pushState(null, '', '/block/0'));
  await w.page.evaluate(() => dispatchEvent(new PopStateEvent('popstate')));
  check(await waitText(w.page, '#view', 'Transactions (1)'), 'markup answer: block view');
  await w.page.evaluate(() => { history.pushState(null, '', '/address/x'); dispatchEvent(new PopStateEvent('popstate')); });
  check(await waitText(w.page, '#view', 'Label'), 'markup answer: address view');
  check((await viewText(w)).includes(evil), 'markup answer: shown literally');
  eq(await w.page.evaluate(() => [window.__x === undefined, document.querySelectorAll('#view img').length]), [true, 0], 'markup: nothing ran');
  await w.page.close();

  // Direction marks in chain text stay inside it: every value is isolated.
  const turned = 'A\u202Egnp.exe';
  w = await open(context, base + '/explorer');
  await w.page.route(base + '/jsonrpc', async (route) => {
    const req = JSON.parse(route.request().postData());
    const result = {
      get_wallet_info: { zanvo_address: turned, balance_formatted: turned, wallet_name: turned, tx_count: turned },
      get_full_block: { height: 0, hash: turned, previous_hash: turned, validator: turned, timestamp: turned, transactions: 1,
        full_transactions: [{ tx_id: turned, sender: turned, receiver: turned, amount: turned, fee: turned }] },
    }[req.method];
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify(result ? { jsonrpc: '2.0', id: 1, result } : { jsonrpc: '2.0', id: 1, error: { code: -32601, message: 'x' } }) });
  });
  for (const [route, want] of [['/address/x', 'Label'], ['/block/0', 'Transactions (1)']]) {
    await w.page.evaluate((r) => { history.pushState(null, '', r); dispatchEvent(new PopStateEvent('popstate')); }, route);
    check(await waitText(w.page, '#view', want), `direction marks: ${route} view`);
    const loose = await w.page.evaluate(() => {
      const out = [];
      const walk = document.createTreeWalker(document.getElementById('view'), NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (!n.data.includes('\u202E')) continue;
        const isolated = n.parentElement.closest('bdi') || getComputedStyle(n.parentElement).unicodeBidi.startsWith('isolate');
        if (!isolated || n.parentElement.textContent !== n.data) out.push(n.parentElement.outerHTML.slice(0, 80));
      }
      return out;
    });
    eq(loose, [], `direction marks: ${route} values isolated`);
  }
  await w.page.close();

  // A slow view asked for first does not replace the one asked for after it.
  w = await open(context, base + '/explorer');
  let slowAnswered;
  const slowDone = new Promise((resolve) => { slowAnswered = resolve; });
  await w.page.route(base + '/jsonrpc', async (route) => {
    const req = JSON.parse(route.request().postData());
    if (req.method === 'get_wallet_info') await new Promise((resolve) => setTimeout(resolve, 1500));
    const result = {
      get_wallet_info: { zanvo_address: 'slow', wallet_name: 'slow' },
      get_full_block: { height: 0, hash: 'h', previous_hash: 'p', validator: 'v', timestamp: 't', transactions: 1,
        full_transactions: [{ tx_id: 't', sender: 's', receiver: 'r', amount: '1', fee: '0' }] },
    }[req.method];
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify(result ? { jsonrpc: '2.0', id: 1, result } : { jsonrpc: '2.0', id: 1, error: { code: -32601, message: 'x' } }) });
    if (req.method === 'get_wallet_info') slowAnswered();
  });
  for (const route of ['/address/x', '/block/0'])
    await w.page.evaluate((r) => { history.pushState(null, '', r); dispatchEvent(new PopStateEvent('popstate')); }, route);
  check(await waitText(w.page, '#view', 'Transactions (1)'), 'late answer: the newer view shows');
  await slowDone;
  await w.page.waitForTimeout(1000);  // the address view's own block reads end meanwhile
  check(!(await viewText(w)).includes('Address'), 'late answer: the older view does not replace the newer');
  await w.page.close();

  await layout(context, 'explorer-home', base + '/explorer', { ready: () => document.querySelector('#latest-blocks') });
  await layout(context, 'explorer-tx', base + '/tx/' + genesisTx, { ready: () => document.body.textContent.includes('Transaction Details') });
  await layout(context, 'explorer-address', base + '/address/' + sender, { ready: () => document.body.textContent.includes('📋 Address') });
}

// Time until the explorer's home view shows its blocks.
async function explorerTiming(context) {
  const started = Date.now();
  const w = await open(context, base + '/explorer');
  const ok = await waitText(w.page, '#latest-blocks', '#');
  const rendered = Date.now() - started;
  check(ok, 'home view rendered');
  const latest = (await rpc('get_latest_block')).height;
  check((await text(w.page, '#latest-blocks')).includes('#' + latest), 'home view shows the newest block');
  eq(await w.page.locator('#latest-blocks tr').count(), 11, 'home view is one page of ten blocks');
  const sizes = {};
  for (const p of ['/index.html', '/explorer.html', '/swap.html', '/downloads.html', '/landing/index.html']) {
    sizes[p] = (await (await fetch(base + p)).arrayBuffer()).byteLength;
  }
  const total = Object.values(sizes).reduce((a, b) => a + b, 0);
  console.log(`explorer with ${latest} blocks: home view in ${rendered} ms; ${w.nodeRequests.length} requests; pages ${total} bytes ${JSON.stringify(sizes)}`);
  await w.page.close();
}

// ---------------------------------------------------------------- start page
async function start(context) {
  const chain = await (await fetch(base + '/chain/info')).json();
  const latest = (await rpc('get_latest_block')).height;
  const price = chain.price_eur.split(' ')[0] + ' EUR';
  const ready = (w) => waitText(w.page, '#status', 'Noeud actif');
  const figures = async (w) => [await text(w.page, '#s-block'), await text(w.page, '#s-price'), await text(w.page, '#s-val'), await text(w.page, '#rpc-url')];
  const want = ['#' + latest, price, '1', base + '/jsonrpc'];

  let w = await open(context, base + '/index.html');
  check(await ready(w), 'live statistics: node active');
  eq(await figures(w), want, 'live statistics');
  eq(await text(w.page, '#explorer-url'), base + '/explorer', 'explorer URL follows the node');
  eq(await text(w.page, '#host'), base.replace('http://', ''), 'interfaces host');
  eq(await text(w.page, '#version'), 'v' + chain.version, 'version label from the chain');
  eq(w.outside, [], 'no request leaves the node');
  const methods = w.nodeRequests.filter((r) => r.body).map((r) => JSON.parse(r.body).method).sort();
  eq([...new Set(methods)], ['eth_chainId', 'get_chain_info', 'get_latest_block', 'get_validator_set'], 'JSON-RPC calls');
  eq([await text(w.page, '#s-chain'), await text(w.page, '#foot-chain')], ['1383295057', '1383295057'], 'chain id of the node');
  eq(w.nodeRequests.filter((r) => /\/(chain\/info|get_latest_block|validators)$/.test(r.url)).length, 0, 'no REST fallback while JSON-RPC answers');
  await w.page.close();

  // JSON-RPC down: the REST routes give the same figures.
  w = await open(context, null);
  await w.page.route(base + '/jsonrpc', (r) => r.fulfill({ status: 500, body: 'down' }));
  await w.page.goto(base + '/index.html');
  check(await ready(w), 'REST fallback: node active');
  eq(await figures(w), want, 'REST fallback figures');
  await w.page.close();

  // One method failing: all three REST routes asked, only the count taken from there.
  w = await open(context, null);
  await w.page.route(base + '/jsonrpc', async (r) => {
    const m = JSON.parse(r.request().postData()).method;
    const result = { get_latest_block: {}, get_chain_info: { height: 42, amm: { current_price_eur: '0.12345678 EUR/ZANVO' }, total_transactions: 7 } }[m];
    await r.fulfill({ contentType: 'application/json', body: JSON.stringify(result ? { result } : { error: { code: -32000, message: 'x' } }) });
  });
  await w.page.route(base + '/validators', (r) => r.fulfill({ contentType: 'application/json', body: '{"validators":["a","b"]}' }));
  await w.page.goto(base + '/index.html');
  check(await waitText(w.page, '#s-val', '2'), 'validator count from /validators');
  eq(await figures(w), ['#42', '0.12345678 EUR', '2', base + '/jsonrpc'], 'chain height and amm price kept from JSON-RPC');
  eq(['/chain/info', '/get_latest_block', '/validators'].map((p) => w.nodeRequests.some((r) => r.url === base + p)), [true, true, true], 'all three REST routes asked');
  await w.page.close();

  // The wallet registration names the public node; a refusal alerts only.
  w = await open(context, base + '/index.html', { wallet: { answers: {} } });
  await w.page.click('#add-network');
  await waitText(w.page, '#add-network', 'Reseau ajoute !');
  eq(await w.page.evaluate(() => window.__walletCalls), [{ method: 'wallet_addEthereumChain', params: [{
    chainId: '0x52736851', chainName: 'Zanvo Network Chain', nativeCurrency: { name: 'Zanvo', symbol: 'zVn', decimals: 18 },
    rpcUrls: [PRIMARY + '/jsonrpc'], blockExplorerUrls: [PRIMARY + '/explorer'] }] }], 'add-network call');
  eq(await text(w.page, '#add-network small'), 'Reseau ajoute !', 'add-network note');
  await w.page.close();
  w = await open(context, base + '/index.html', { wallet: { answers: { wallet_addEthereumChain: { error: { code: 4001, message: 'User rejected' } } } } });
  await w.page.click('#add-network');
  await until(() => w.alerts.length > 0);
  eq(w.alerts, ["Demande refusee par l'utilisateur."], 'refusal alert');
  eq(await text(w.page, '#add-network small'), 'wallet_addEthereumChain', 'refusal leaves the note');
  await w.page.close();
  w = await open(context, base + '/index.html');
  await w.page.click('#add-network');
  await until(() => w.alerts.length > 0);
  eq(w.alerts, ['MetaMask non detecte. Installez MetaMask puis rechargez la page.'], 'no wallet alert');
  await w.page.close();

  // Inside the desktop shell with no node answering: six loopback checks, one LAN check, then offline.
  w = await open(context, null);
  await w.page.addInitScript(() => { window.__ZANVO_DESKTOP__ = {}; });
  await w.page.goto(base + '/index.html');
  eq(await text(w.page, '#rpc-url'), 'http://127.0.0.1:8080/jsonrpc', 'shell: loopback node first');
  check(await waitText(w.page, '#status', 'Hors ligne'), 'shell: offline after the node choice');
  const health = w.outside.filter((u) => u.endsWith('/health'));
  eq([health.filter((u) => u === 'http://127.0.0.1:8080/health').length, health.length], [6, 7], 'shell: health checks');
  eq(w.outside.filter((u) => u.endsWith('/jsonrpc')).length > 0 && w.outside.indexOf(health[6]) < w.outside.findIndex((u) => u.endsWith('/jsonrpc')), true, 'shell: the refresh comes after the node choice');
  await w.page.close();

  await layout(context, 'start', base + '/index.html', { ready: () => document.getElementById('status').textContent === 'Noeud actif' });

  // The node stops: "Hors ligne" at the next refresh.
  w = await open(context, base + '/index.html');
  check(await ready(w), 'before the stop: node active');
  if (nodePid) process.kill(Number(nodePid), 'SIGKILL');
  check(await waitText(w.page, '#status', 'Hors ligne'), 'node stopped: Hors ligne');
  eq(await w.page.evaluate(() => document.getElementById('dot').classList.contains('off')), true, 'node stopped: red dot');
  eq(await text(w.page, '#s-block'), '#' + latest, 'node stopped: figures kept');
  await w.page.close();
}

// ---------------------------------------------------------------- swap page
async function swap(context) {
  const FONTS = ['https://fonts.googleapis.com/', 'https://fonts.gstatic.com/'];
  let w = await open(context, base + '/swap');
  const p = w.page;
  eq(await text(p, '#swap-btn'), 'CONNECT WALLET', 'no wallet: button');
  await p.click('#swap-btn');
  eq(await text(p, '#swap-status'), 'Please install MetaMask or a Web3 wallet', 'no wallet: status');
  const slips = [];
  for (let i = 0; i < 4; i++) { await p.click('#slippage'); slips.push(await text(p, '#slippage')); }
  eq(slips, ['⚙ 1%', '⚙ 3%', '⚙ 0.1%', '⚙ 0.5%'], 'slippage choices');
  await p.fill('#amount-in', '1');
  eq([await p.inputValue('#amount-out'), await text(p, '#p-rate'), await text(p, '#p-fee'), await text(p, '#p-min')],
    ['1', '1 ZANVO = 1 WZANVO', '0 (wrap/unwrap)', '1 WZANVO'], 'wrap quote one to one');
  await p.click('#flip');
  eq([await text(p, '#sel-in'), await text(p, '#sel-out'), await text(p, '#p-rate')],
    ['✧ WZANVO ▼', '✦ ZANVO ▼', '1 WZANVO = 1 ZANVO'], 'unwrap quote one to one');
  // Choosing the output's token as input exchanges the two.
  await p.click('#sel-in');
  await p.click('#token-list [data-token="ZANVO"]');
  eq([await text(p, '#sel-in'), await text(p, '#sel-out')], ['✦ ZANVO ▼', '✧ WZANVO ▼'], 'token choice exchanges');
  await p.click('#sel-out');
  await p.click('#token-list [data-token="zWBTC"]');
  eq([await p.inputValue('#amount-out'), await text(p, '#p-rate'), await text(p, '#p-impact')], ['—', 'No liquidity pool', '—'], 'no account: no pool');
  eq(await p.evaluate(() => [1500000000000000000n, 12345n, undefined].map((b, i) => window.__swap.formatBalance(b, i === 1 ? 8 : 18))),
    ['1.5000', '0.0001', '0.00'], 'balance text');
  await p.click('#tab-liq');
  eq(await text(p, '#liq-btn'), 'CONNECT WALLET', 'liquidity without wallet');
  eq(w.nodeRequests.filter((r) => r.url !== base + '/swap').map((r) => JSON.parse(r.body).method), ['eth_chainId'],
    'the page asks its node only for the chain id');
  eq([await text(p, '#net-name'), await text(p, '#chain-id')], ['Zanvo Network Chain', 'Chain ID: 1383295057'], 'network badge');
  await p.close();

  // A wallet on another chain that does not know this one.
  const WZANVO = '0x0000000000000000000000000000000000001001';
  const ROUTER = '0x0000000000000000000000000000000000001002';
  const account = '0xAbCd000000000000000000000000000000000001';
  const wallet = {
    answers: { eth_accounts: [], eth_requestAccounts: [account], eth_chainId: '0x1', eth_getBalance: '0x14d1120d7b160000',
      wallet_switchEthereumChain: { error: { code: 4902, message: 'Unrecognized chain' } } },
    calls: { '0x70a08231': '0x0de0b6b3a7640000', '0x0902f1ac': '0x' + '0'.repeat(128),
      '0xd06ca61f': '0x' + [32, 2, 10n ** 18n, 5n * 10n ** 5n].map((n) => BigInt(n).toString(16).padStart(64, '0')).join('') },
  };
  w = await open(context, base + '/swap', { wallet });
  // The silent connect asks the wallet once the node has named its chain; the click comes after it.
  check(await until(() => w.page.evaluate(() => window.__walletCalls.length > 0)), 'wallet asked for its accounts at load');
  await w.page.click('#swap-btn');
  await waitText(w.page, '#bal-in', '1.5000');
  const calls = await w.page.evaluate(() => window.__walletCalls);
  eq(calls.slice(0, 5).map((c) => c.method), ['eth_accounts', 'eth_requestAccounts', 'eth_chainId', 'wallet_switchEthereumChain', 'wallet_addEthereumChain'], 'connect order');
  eq(calls[3].params, [{ chainId: '0x52736851' }], 'switch-chain request');
  eq(calls[4].params, [{ chainId: '0x52736851', chainName: 'Zanvo Network Chain', nativeCurrency: { name: 'Zanvo', symbol: 'zVn', decimals: 18 },
    rpcUrls: [base + '/jsonrpc'], blockExplorerUrls: [base + '/explorer'] }], 'add-chain request');
  eq(calls.find((c) => c.method === 'eth_call' && c.params[0].data.startsWith('0x70a08231')).params,
    [{ to: WZANVO, data: '0x70a08231' + account.slice(2).padStart(64, '0') }, 'latest'], 'balance call keeps the address case');
  eq([await text(w.page, '#bal-in'), await text(w.page, '#bal-out'), await text(w.page, '#swap-btn')],
    ['Balance: 1.5000', 'Balance: 1.0000', 'ENTER AMOUNT'], 'balances after connect');
  // Wrap one coin.
  await w.page.fill('#amount-in', '1');
  await w.page.click('#swap-btn');
  await waitText(w.page, '#swap-status', 'Wrapped!');
  let sent = (await w.page.evaluate(() => window.__walletCalls)).filter((c) => c.method === 'eth_sendTransaction');
  eq(sent.map((c) => c.params[0]), [{ from: account, to: WZANVO, data: '0xd0e30db0', value: '0xde0b6b3a7640000' }], 'wrap sends deposit with the value');
  eq(await text(w.page, '#swap-status'), '✅ Wrapped! TX: 0xababababababab...', 'wrap status');
  // Quote and swap WZANVO to zWBTC through the router.
  await w.page.click('#sel-in');
  await w.page.click('#token-list [data-token="WZANVO"]');
  await w.page.click('#sel-out');
  await w.page.click('#token-list [data-token="zWBTC"]');
  await w.page.fill('#amount-in', '1');
  check(await waitText(w.page, '#p-rate', '≈'), 'router quote shown');
  eq([await w.page.inputValue('#amount-out'), await text(w.page, '#p-rate'), await text(w.page, '#p-min'), await text(w.page, '#p-fee')],
    ['0.005', '1 WZANVO ≈ 0.005000 zWBTC', '0.004975 zWBTC', '0.003000 WZANVO'], 'router quote');
  const quote = (await w.page.evaluate(() => window.__walletCalls)).filter((c) => c.method === 'eth_call' && c.params[0].data.startsWith('0xd06ca61f')).pop();
  const word = (n) => BigInt(n).toString(16).padStart(64, '0');
  eq(quote.params[0], { to: ROUTER, data: '0xd06ca61f' + word(10n ** 18n) + word(64) + word(2) + WZANVO.slice(2).padStart(64, '0') +
    '0000000000000000000000000000000000001003'.padStart(64, '0') }, 'getAmountsOut call data');
  await w.page.click('#swap-btn');
  await waitText(w.page, '#swap-status', 'Swapped!');
  sent = (await w.page.evaluate(() => window.__walletCalls)).filter((c) => c.method === 'eth_sendTransaction').slice(1);
  eq(sent.map((c) => [c.params[0].to, c.params[0].data.slice(0, 10)]), [[WZANVO, '0x095ea7b3'], [ROUTER, '0x38ed1739']], 'approve then swap');
  const swapData = sent[1].params[0].data.slice(10);
  eq([swapData.slice(0, 64), swapData.slice(64, 128), swapData.slice(128, 192)], [word(10n ** 18n), word(497500n), word(160)], 'swap amounts and list offset');
  // Liquidity: the pool of two zero words, then ZANVO refused.
  await w.page.click('#tab-liq');
  check(await waitText(w.page, '#pool', 'No pool yet — be the first LP!'), 'empty pool');
  await w.page.click('#sel-a');
  await w.page.click('#token-list [data-token="ZANVO"]');
  await w.page.fill('#liq-a', '1');
  await w.page.fill('#liq-b', '1');
  await w.page.click('#liq-btn');
  eq(await text(w.page, '#liq-status'), 'Use WZANVO instead of ZANVO for liquidity', 'liquidity with ZANVO');
  await w.page.click('#tab-swap');
  await w.page.click('#tab-liq');
  check(await waitText(w.page, '#pool', 'Use ERC-20 tokens'), 'pool with a native token');
  await w.page.close();

  // A balance the wallet could not read (an error, an answer that is no
  // number) says so, where a zero one shows zero; MAX takes nothing from it.
  w = await open(context, base + '/swap', { wallet: {
    answers: { eth_accounts: [account], eth_requestAccounts: [account], eth_chainId: '0x52736851',
      eth_getBalance: { error: { code: -32603, message: 'Internal JSON-RPC error.' } } },
    calls: { ['0x70a08231@' + WZANVO]: '0x' + '0'.repeat(64) } } });
  check(await waitText(w.page, '#bal-in', 'read failed'), 'failed balance read: shown');
  eq([await text(w.page, '#bal-in'), await text(w.page, '#bal-out')], ['Balance: read failed', 'Balance: 0.00'], 'failed and zero balances');
  await w.page.click('#sel-out');
  eq(await w.page.evaluate(() => Array.from(document.querySelectorAll('#token-list .token'), (r) => [r.dataset.token, r.lastElementChild.textContent])),
    [['ZANVO', 'read failed'], ['WZANVO', '0.00'], ['zWBTC', 'read failed']], 'failed balance reads in the token list');
  await w.page.click('#close');
  await w.page.click('#max');
  eq(await w.page.inputValue('#amount-in'), '', 'MAX without a balance read');
  await w.page.close();

  await layout(context, 'swap', base + '/swap', { external: FONTS });
  await layout(context, 'swap-wallet', base + '/swap', { external: FONTS, wallet: { answers: { eth_accounts: [account], eth_requestAccounts: [account], eth_chainId: '0x52736851', eth_getBalance: '0x0' } } });
  // The longest balance a wallet can hold stays inside the page.
  const most = '0x' + 'f'.repeat(64);
  await layout(context, 'swap-long-balance', base + '/swap', { external: FONTS,
    ready: () => document.getElementById('bal-in').textContent.length > 40,
    contained: [['#bal-in', '#card-swap'], ['#bal-out', '#card-swap']],
    wallet: { answers: { eth_accounts: [account], eth_requestAccounts: [account], eth_chainId: '0x52736851', eth_getBalance: most },
              calls: { '0x70a08231': most } } });
}

// ---------------------------------------------------------------- the network a page names
// The chain as every page hands it to a wallet: one name, one currency, one
// explorer link, whichever page adds it.
function chainIdentity(network, rpcUrls, blockExplorerUrls) {
  const main = network === 'mainnet';
  return { chainId: main ? '0x52736851' : '0x52736852', chainName: main ? 'Zanvo Network Chain' : 'Zanvo Network Chain Testnet',
    nativeCurrency: { name: 'Zanvo', symbol: 'zVn', decimals: 18 }, rpcUrls, blockExplorerUrls };
}

// A wallet on another chain that does not know this one (so the swap page adds
// it too); what the page's button asks it to add.
const ADDING_WALLET = { answers: { eth_accounts: [], eth_requestAccounts: ['0xAbCd000000000000000000000000000000000001'], eth_chainId: '0x1',
  wallet_switchEthereumChain: { error: { code: 4902, message: 'Unrecognized chain' } } } };
async function walletAdds(w, route) {
  await w.page.click(route === '/swap' ? '#swap-btn' : '#add-network');
  await until(() => w.page.evaluate(() => window.__walletCalls.some((c) => c.method === 'wallet_addEthereumChain')));
  return (await w.page.evaluate(() => window.__walletCalls)).filter((c) => c.method === 'wallet_addEthereumChain').map((c) => c.params);
}

// Whether the page shows `name` as a text of its own, laid out inside the
// viewport's width (not hidden, not pushed off the side).
function nameShown(page, name) {
  return until(() => page.evaluate((n) => {
    const vw = document.documentElement.clientWidth;
    return Array.from(document.querySelectorAll('body *')).some((el) => {
      if (!Array.from(el.childNodes).some((c) => c.nodeType === Node.TEXT_NODE && c.data.includes(n))) return false;
      const r = el.getBoundingClientRect();
      return el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && r.width > 0 && r.left >= -1 && r.right <= vw + 1;
    });
  }, name));
}

// Each page names the serving node's network: what it shows once it has read
// the node, its name at a phone's width, and what its wallet button hands a
// wallet (asked at once after load, before the read may have ended). A
// test-network node is reached through itself; the main network keeps the
// public nodes, but for the swap page, which always names the node serving it.
async function networkFigures(context, network) {
  const MAIN = 1383295057;
  const main = network === 'mainnet';
  const wallet = (rpcUrls, blockExplorerUrls) => [chainIdentity(network, rpcUrls, blockExplorerUrls)];
  const here = wallet([base + '/jsonrpc'], [base + '/explorer']);
  const name = chainIdentity(network).chainName;
  // route, texts shown, what the wallet is asked to add, the network's name on the page
  const pages = {
    mainnet: [
      ['/', ['1383295057', base + '/jsonrpc'], wallet([PRIMARY + '/jsonrpc'], [PRIMARY + '/explorer']), name],
      ['/downloads', ['1383295057', PRIMARY + '/jsonrpc'],
        wallet([PRIMARY + '/jsonrpc', RELAY + '/jsonrpc'], [PRIMARY + '/explorer', RELAY + '/explorer']), name],
      ['/landing', ['1383295057', PRIMARY + '/jsonrpc', RELAY + '/jsonrpc', 'Chain ID Mainnet', 'Primary Node', 'Relay Node',
        PRIMARY + '/veltrum'],
        wallet([PRIMARY + '/jsonrpc', RELAY + '/jsonrpc'], [PRIMARY + '/explorer']), name],
      ['/swap', ['Chain ID: 1383295057'], here, name],
      ['/explorer', ['Chain 1383295057'], null, '● Mainnet'],
    ],
    testnet: [
      ['/', ['1383295058', base + '/jsonrpc'], here, name],
      ['/downloads', ['1383295058', base + '/jsonrpc'], here, name],
      ['/landing', ['1383295058', 'Chain ID Testnet', base + '/jsonrpc', base + '/explorer'], here, name],
      ['/swap', ['Chain ID: 1383295058'], here, name],
      ['/explorer', ['Chain 1383295058'], null, '● Testnet'],
    ],
  }[network];
  // What belongs to the main network alone.
  const mainOnly = [String(MAIN), '0x52736851', PRIMARY + '/jsonrpc', RELAY + '/jsonrpc', PRIMARY + '/explorer', RELAY + '/explorer'];
  const shownText = () => [document.body.innerText, ...Array.from(document.querySelectorAll('a[href]'), (a) => a.href)].join('\n');
  for (const [route, wants, added, named] of pages) {
    let w = await open(context, null);
    const read = w.page.waitForResponse((r) => r.url() === base + '/jsonrpc' && (r.request().postData() || '').includes('eth_chainId'),
      { timeout: 10000 }).then(() => true, () => false);
    await w.page.goto(base + route, { waitUntil: 'load' });
    check(await read, `${network} ${route}: reads the chain id from its node`);
    const all = wants.concat([named]).map((t) => t.toLowerCase());
    await until(() => w.page.evaluate(shownText).then((t) => all.every((want) => t.toLowerCase().includes(want))));
    const shown = (await w.page.evaluate(shownText)).toLowerCase();
    for (const want of all) check(shown.includes(want), `${network} ${route}: shows ${want}`);
    if (!main) eq(mainOnly.filter((t) => shown.includes(t.toLowerCase())), [], `${network} ${route}: main network figures`);
    if (!main) eq(await w.page.evaluate(linksToMainNodes, [PRIMARY, RELAY]), [], `${network} ${route}: links to the main network's nodes`);
    await w.page.close();

    // At a phone's width the page still names its network.
    w = await open(context, base + route, { viewport: { width: 390, height: 844 } });
    check(await nameShown(w.page, named), `${network} ${route} at 390px: names the network (${named})`);
    await w.page.close();

    if (!added) continue;
    w = await open(context, base + route, { wallet: ADDING_WALLET });
    eq(await walletAdds(w, route), [added], `${network} ${route}: add-network request`);
    // The swap page's web fonts alone come from outside.
    eq(w.outside.filter((u) => !u.startsWith('https://fonts.googleapis.com/')), [], `${network} ${route}: nothing from outside`);
    await w.page.close();
  }
}

// The links of a page that lead to the main network's public nodes (run in the page).
function linksToMainNodes(origins) {
  return Array.from(document.querySelectorAll('a[href]'), (a) => a.href).filter((h) => origins.some((o) => h.startsWith(o)));
}

// A page whose first read of the chain id failed does not keep it: it comes to
// name the node's own network, and its wallet button adds that network.
async function chainReadFailsOnce(context) {
  const identity = [chainIdentity('testnet', [base + '/jsonrpc'], [base + '/explorer'])];
  for (const route of ['/', '/downloads', '/landing', '/swap']) {
    const w = await open(context, null, { wallet: ADDING_WALLET });
    let failed = 0;
    await w.page.route(base + '/jsonrpc', (r) => {
      if (failed === 0 && (r.request().postData() || '').includes('eth_chainId')) { ++failed; return r.abort(); }
      return r.continue();
    });
    await w.page.goto(base + route, { waitUntil: 'load' });
    check(await until(() => failed === 1), `${route}: the first chain id read failed`);
    check(await nameShown(w.page, 'Zanvo Network Chain Testnet'), `${route}: names the test network after a failed read`);
    eq(await walletAdds(w, route), [identity], `${route}: adds the test network after a failed read`);
    await w.page.close();
  }
}

// A page that cannot read the chain id names no network: it shows no chain id
// ("—"), the id or name of neither network, no Chainlist entry, no link to
// the main network's public nodes, and it asks the wallet nothing, not even
// for the accounts it lets the page see. Its wallet button then says the
// network could not be read, and the wallet is still asked nothing: not to
// add the main network, nor the node's own address under the main chain id.
// Run on a node of either network.
async function chainNotRead(context) {
  const mainOnly = ['Mainnet', 'Testnet', '1383295057', '1383295058', '0x52736851', '0x52736852', PRIMARY + '/jsonrpc',
    RELAY + '/jsonrpc', PRIMARY + '/explorer', RELAY + '/explorer'];
  const shownText = () => [document.body.innerText, ...Array.from(document.querySelectorAll('a[href]'), (a) => a.href)].join('\n');
  const wallet = { answers: { ...ADDING_WALLET.answers, eth_accounts: ['0xAbCd000000000000000000000000000000000001'] } };
  const pages = [
    ['/', "Impossible de lire le reseau du noeud : rien n'est ajoute a MetaMask. Reessayez plus tard."],
    ['/downloads', "Impossible de lire le reseau du noeud : rien n'est ajoute a MetaMask. Reessayez plus tard."],
    ['/landing', "Impossible de lire le réseau du nœud : rien n'est ajouté à MetaMask. Réessayez plus tard."],
    ['/swap', "Could not read the node's network: nothing was added to the wallet. Try again later."],
  ];
  for (const [route, message] of pages) {
    const w = await open(context, null, { wallet });
    let failed = 0;
    await w.page.route(base + '/jsonrpc', (r) => {
      if ((r.request().postData() || '').includes('eth_chainId')) { ++failed; return r.abort(); }
      return r.continue();
    });
    await w.page.goto(base + route, { waitUntil: 'load' });
    // A second read shows the page has dealt with the first one's failure.
    check(await until(() => failed >= 2), `${route}: the chain id reads failed and were asked again`);
    const shown = (await w.page.evaluate(shownText)).toLowerCase();
    eq(mainOnly.filter((t) => shown.includes(t.toLowerCase())), [], `${route}: network figures without a read`);
    eq(await w.page.evaluate(linksToMainNodes, [PRIMARY, RELAY]), [], `${route}: links to the main network's nodes without a read`);
    const ids = await w.page.evaluate(() => Array.from(document.querySelectorAll('.chain-id, #s-chain, #foot-chain, #chain-id'),
      (e) => e.textContent));
    check(ids.length > 0 && ids.every((t) => t.includes('—') && !/[0-9]/.test(t)), `${route}: chain ids shown without a read: ${JSON.stringify(ids)}`);
    eq(await w.page.evaluate(() => document.querySelectorAll('.chainlist[href], .k-chainlist[href]').length), 0,
      `${route}: Chainlist entries that lead somewhere without a read`);
    const methods = async () => (await w.page.evaluate(() => window.__walletCalls)).map((c) => c.method);
    eq(await methods(), [], `${route}: wallet asked before the node named its network`);
    await w.page.click(route === '/swap' ? '#swap-btn' : '#add-network');
    const said = route === '/swap'
      ? await waitText(w.page, '#swap-status', message)
      : await until(() => w.alerts.includes(message));
    check(said, `${route}: says the network could not be read (alerts ${JSON.stringify(w.alerts)})`);
    eq(await methods(), [], `${route}: wallet asked at the click for a network it could not read`);
    await w.page.close();
  }
}

// ---------------------------------------------------------------- a test-network node
// The pages name the network of the node that serves them, the swap page hands
// a wallet that node's chain id with its own URL, and a transaction a wallet
// sent is found by the hash the wallet knows it by.
async function testnet(context) {
  const { Wallet, JsonRpcProvider, parseEther } = require('ethers');
  const TESTNET = '0x52736852';
  eq(await rpc('eth_chainId', []), TESTNET, 'the node is on the test network');

  let w = await open(context, base + '/explorer');
  check(await waitText(w.page, '#network', 'Testnet'), 'explorer: network tag');
  eq([await text(w.page, '#network'), await text(w.page, '#s-chain')], ['● Testnet · Chain 1383295058', TESTNET], 'explorer: network');
  await w.page.close();
  w = await open(context, base + '/index.html');
  check(await waitText(w.page, '#s-chain', '1383295058'), 'start page: chain id');
  eq(await text(w.page, '#foot-chain'), '1383295058', 'start page: footer chain id');
  await w.page.close();
  await networkFigures(context, 'testnet');
  await chainReadFailsOnce(context);
  await chainNotRead(context);

  const account = '0xAbCd000000000000000000000000000000000001';
  w = await open(context, base + '/swap', { wallet: { answers: { eth_accounts: [], eth_requestAccounts: [account], eth_chainId: '0x52736851',
    wallet_switchEthereumChain: { error: { code: 4902, message: 'Unrecognized chain' } } } } });
  check(await waitText(w.page, '#chain-id', '1383295058'), 'swap: chain id shown');
  eq(await text(w.page, '#net-name'), 'Zanvo Network Chain Testnet', 'swap: network name');
  await w.page.click('#swap-btn');
  await w.page.waitForFunction(() => window.__walletCalls.some((c) => c.method === 'wallet_addEthereumChain'), null, { timeout: 10000 }).catch(() => {});
  const calls = await w.page.evaluate(() => window.__walletCalls);
  eq(calls.filter((c) => c.method === 'wallet_switchEthereumChain').map((c) => c.params), [[{ chainId: TESTNET }]], 'swap: switch-chain request');
  const added = calls.filter((c) => c.method === 'wallet_addEthereumChain').map((c) => c.params[0]);
  eq(added, [{ chainId: TESTNET, chainName: 'Zanvo Network Chain Testnet', nativeCurrency: { name: 'Zanvo', symbol: 'zVn', decimals: 18 },
    rpcUrls: [base + '/jsonrpc'], blockExplorerUrls: [base + '/explorer'] }], 'swap: add-chain request');
  // What a wallet checks before it adds the chain: the URL answers the chain id asked for.
  if (added.length) {
    const answer = await (await fetch(added[0].rpcUrls[0], { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', method: 'eth_chainId', params: [], id: 1 }) })).json();
    eq(answer.result, added[0].chainId, 'swap: the URL handed to the wallet answers its chain id');
  }
  await w.page.close();

  // A payment sent with ethers, found by its Ethereum hash.
  const provider = new JsonRpcProvider(base + '/jsonrpc', 1383295058, { staticNetwork: true });
  const wallet = Wallet.createRandom().connect(provider);
  const granted = await rpc('faucet_claim', { address: 'zPub' + wallet.address.slice(2).toLowerCase() });
  check(granted && granted.success, 'faucet grant: ' + JSON.stringify(granted));
  const sent = await wallet.sendTransaction({ to: '0x' + '5a'.repeat(20), value: parseEther('1.5') });
  const receipt = await sent.wait();
  check(receipt && receipt.status === 1, 'ethers transfer sealed');
  const viewText = (page) => page.locator('#view').textContent();
  w = await open(context, base + '/tx/' + sent.hash);
  check(await waitText(w.page, '#view', 'Transaction Details'), '/tx/<ethereum hash>: found');
  const shown = await viewText(w.page);
  for (const want of [sent.hash, '1.5000 ZANVO', '#' + receipt.blockNumber, wallet.address.slice(2)])
    check(shown.toLowerCase().includes(want.toLowerCase()), `/tx/<ethereum hash>: shows ${want}`);
  eq(w.consoleErrors.concat(w.pageErrors), [], '/tx/<ethereum hash>: console errors');
  // The search box finds it by either id; the block lists it by its native one.
  await w.page.fill('#q', sent.hash);
  await w.page.press('#q', 'Enter');
  check(await waitText(w.page, '#view', 'Transaction Details'), 'search by Ethereum hash');
  const block = await rpc('get_full_block', { height: receipt.blockNumber });
  const native = (block.transaction_ids || [])[0];
  check(/^zTx[0-9a-f]{64}$/.test(native || ''), 'the block names it by its native id');
  await w.page.goto(base + '/explorer');
  await w.page.fill('#q', native);
  await w.page.press('#q', 'Enter');
  check(await waitText(w.page, '#view', sent.hash), 'search by native id shows the Ethereum hash too');
  // An address without a label shows no label row.
  await w.page.goto(base + '/address/' + wallet.address);
  check(await waitText(w.page, '#view', 'Balance'), 'address view');
  const addressView = await viewText(w.page);
  check(!addressView.includes('null') && !addressView.includes('Label'), 'address view without a label: ' + addressView);
  await w.page.close();
}

// ---------------------------------------------------------------- landing and downloads
async function staticPages(context) {
  // The landing page asks the node for nothing but itself and its chain id.
  const chainIdAsked = (w) => w.nodeRequests.map((r) => (r.body ? `${r.url} ${JSON.parse(r.body).method}` : r.url));
  let w = await open(context, base + '/landing/');
  await until(() => w.nodeRequests.length >= 2);
  eq(chainIdAsked(w), [base + '/landing/', base + '/jsonrpc eth_chainId'], 'landing: requests to the node');
  eq(w.outside, [], 'landing: nothing from outside');
  const moved = await w.page.evaluate(async () => {
    window.scrollTo({ top: 600, behavior: 'instant' });
    const before = window.scrollY;
    for (const a of document.querySelectorAll('.dl.disabled')) a.click();
    await new Promise((r) => setTimeout(r, 300));
    return [before > 0, window.scrollY === before];
  });
  eq([w.page.url(), moved], [base + '/landing/', [true, true]], 'landing: disabled links go nowhere');
  await w.page.click('#add-network');
  await until(() => w.alerts.length > 0);
  eq(w.alerts, ["MetaMask n'est pas installé. Rendez-vous sur https://metamask.io"], 'landing: no wallet alert');
  await w.page.close();
  w = await open(context, base + '/landing', { wallet: { answers: { wallet_addEthereumChain: { error: { code: 4001, message: 'User rejected the request.' } } } } });
  await w.page.click('#add-network');
  await until(() => w.alerts.length > 0);
  eq(w.alerts, ["Erreur lors de l'ajout du réseau: User rejected the request."], 'landing: refused wallet alert');
  eq((await w.page.evaluate(() => window.__walletCalls))[0].params[0].rpcUrls, [PRIMARY + '/jsonrpc', RELAY + '/jsonrpc'], 'landing: wallet RPC URLs');
  await w.page.close();

  // Downloads: sizes, faded entries, the wallet note; no health check from the node's origin.
  w = await open(context, base + '/downloads', { wallet: { answers: {} } });
  const body = await w.page.textContent('body');
  for (const size of ['8.3 MB', '11.7 MB', '~134 MB']) check(body.includes(size), `downloads: size ${size}`);
  await w.page.locator('.entry.off').first().click({ force: true });
  eq(w.page.url(), base + '/downloads', 'downloads: faded entry takes no click');
  await w.page.click('#add-network');
  check(await waitText(w.page, '#add-network', 'Reseau ajoute !'), 'downloads: wallet note');
  eq((await w.page.evaluate(() => window.__walletCalls))[0].params[0].blockExplorerUrls, [PRIMARY + '/explorer', RELAY + '/explorer'], 'downloads: explorer URLs');
  eq(chainIdAsked(w), [base + '/downloads', base + '/jsonrpc eth_chainId'], 'downloads: no health check on another origin');
  await w.page.close();

  // Served as the public node while its health check fails: off to the relay, same path and query.
  const page = (await fetch(base + '/downloads.html')).text();
  for (const health of [503, 'hang']) {
    const ctx = await context.browser().newContext();
    await ctx.route(PRIMARY + '/**', async (r) => {
      if (r.request().url().endsWith('/health')) {
        if (health === 'hang') return; // never answered: the 4 s limit applies
        return r.fulfill({ status: health, body: 'down' });
      }
      return r.fulfill({ contentType: 'text/html', body: await page });
    });
    await ctx.route(RELAY + '/**', (r) => r.fulfill({ contentType: 'text/html', body: '<title>relay</title>' }));
    const p = await ctx.newPage();
    await p.goto(PRIMARY + '/downloads.html?lang=fr#top');
    await p.waitForURL(RELAY + '/downloads.html?lang=fr', { timeout: 8000 }).catch(() => {});
    eq(p.url(), RELAY + '/downloads.html?lang=fr', `downloads: redirect when health is ${health}`);
    await ctx.close();
  }

  await layout(context, 'landing', base + '/landing/index.html');
  await layout(context, 'downloads', base + '/downloads.html');
  await networkFigures(context, 'mainnet');
  await chainNotRead(context);
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pages-chromium-'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    // Nothing leaves the machine: outside requests are aborted (and recorded per page).
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(base + '/') || url.startsWith('data:')) return route.continue();
      return route.abort();
    });
    const run = { explorer, 'explorer-timing': explorerTiming, start, swap, testnet, static: staticPages }[scenario];
    if (!run) throw new Error(`unknown scenario ${scenario}`);
    await run(context);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  for (const f of failures) console.log(`FAIL ${f}`);
  process.exit(failures.length ? 1 : 0);
})().catch((e) => {
  for (const f of failures) console.log(`FAIL ${f}`);
  console.log(`ERROR ${e.stack || e.message}`);
  process.exit(1);
});
