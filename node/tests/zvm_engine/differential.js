// Differential test: seeded random programs (plus hand-written cases) run on our engine
// (through zvm-run) and on @ethereumjs/evm (Cancun); any difference in status, gas, refund,
// output, logs or the non-empty accounts is a mismatch.
// Usage: node differential.js <path to zvm-run> [--seed N] [--count N]
const { spawnSync } = require('child_process');
const path = require('path');

const root = path.resolve(__dirname, '../../..');
const req = (m) => require(require.resolve(m, { paths: [root] }));
const { createEVM } = req('@ethereumjs/evm');
const { Common, Hardfork, Mainnet } = req('@ethereumjs/common');
const { Account, Address, hexToBytes, bytesToHex } = req('@ethereumjs/util');

const args = process.argv.slice(2);
const runner = args[0];
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const seed = opt('--seed', 1);
const count = opt('--count', 10000);

// --- seeded generator -------------------------------------------------------------------
function mulberry32(a) {
  return () => {
    a |= 0;
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
let rand = mulberry32(seed);
const int = (n) => Math.floor(rand() * n);
const pick = (list) => list[int(list.length)];

const addr = (last) => '0x' + last.toString(16).padStart(40, '0');
const CALLER = addr(0xaa);
const CONTRACTS = [addr(0xc0), addr(0xc1), addr(0xc2)];
const ABSENT = addr(0xe0);

const hexByte = (b) => b.toString(16).padStart(2, '0');
function push(value) {
  // value: BigInt
  if (value === 0n) return '5f';
  let h = value.toString(16);
  if (h.length % 2) h = '0' + h;
  return hexByte(0x5f + h.length / 2) + h;
}
const WORD_EDGES = [0n, 1n, 2n, 31n, 32n, 255n, 256n, (1n << 255n), (1n << 256n) - 1n, (1n << 255n) - 1n, (1n << 64n) - 1n, (1n << 64n)];
function randomWord() {
  if (rand() < 0.4) return pick(WORD_EDGES);
  let v = 0n;
  const bytes = 1 + int(32);
  for (let i = 0; i < bytes; i++) v = (v << 8n) | BigInt(int(256));
  return v;
}
const small = (n = 64) => BigInt(int(n));
function randomAddress() {
  const r = rand();
  if (r < 0.5) return BigInt(pick(CONTRACTS));
  if (r < 0.75) return BigInt(1 + int(9)); // precompiles 0x01..0x09
  if (r < 0.85) return BigInt(CALLER);
  return BigInt(ABSENT) + BigInt(int(3));
}

// Init codes for CREATE/CREATE2 (at most 32 bytes, stored with MSTORE at offset 0).
const INIT_CODES = [
  '', // empty: deploys empty code
  '64602a5f55005f526005601bf3', // deploys 602a5f5500
  '60016000fd', // reverts with one byte of memory
  'fe', // halts
  '30ff', // selfdestructs to itself in the constructor
  '60ef5f5360015ff3', // returns code starting with 0xEF
  '6001600155600a5f5260205ff3', // stores, then deploys 32 bytes
];

const BINARY = ['01', '02', '03', '04', '05', '06', '07', '0a', '0b', '10', '11', '12', '13', '14', '16', '17', '18', '1a', '1b', '1c', '1d'];
const NULLARY = ['30', '32', '33', '34', '36', '38', '3a', '3d', '58', '59', '5a', '47', '46', '5f'];

function useValue() {
  // What to do with a value left on the stack: store it, keep it in memory, or leave it.
  const r = rand();
  if (r < 0.55) return push(small(32)) + '55';
  if (r < 0.75) return push(small(128)) + '52';
  if (r < 0.85) return '50';
  return '';
}

function snippet() {
  const r = int(100);
  if (r < 22) return push(rand() < 0.5 ? randomWord() : small()) + push(rand() < 0.5 ? randomWord() : small()) + pick(BINARY) + useValue();
  if (r < 26) return push(randomWord()) + push(randomWord()) + push(randomWord()) + pick(['08', '09']) + useValue();
  if (r < 29) return push(randomWord()) + pick(['15', '19']) + useValue();
  if (r < 36) return pick(NULLARY) + useValue();
  if (r < 40) return push(small(96)) + push(small(128)) + '20' + useValue();
  if (r < 44) return push(randomAddress()) + pick(['31', '3b', '3f']) + useValue();
  if (r < 47) return push(small(80)) + '35' + useValue();
  if (r < 51) return push(rand() < 0.995 ? small(200) : BigInt(1 + int(1 << 14))) + '51' + useValue();
  if (r < 55) return push(randomWord()) + push(small(200)) + pick(['52', '53']);
  if (r < 60) return push(small(32)) + '54' + useValue();
  if (r < 66) return push(pick([0n, 1n, randomWord()])) + push(small(32)) + '55';
  if (r < 68) return push(randomWord()) + push(small(8)) + '5d';
  if (r < 70) return push(small(8)) + '5c' + useValue();
  if (r < 72) return push(small(64)) + push(small(128)) + push(small(128)) + '5e';
  if (r < 75) return push(small(48)) + push(small(48)) + push(small(128)) + pick(['37', '39', '3e']);
  if (r < 77) return push(small(48)) + push(small(48)) + push(small(128)) + push(randomAddress()) + '3c';
  if (r < 81) {
    const topics = int(5);
    let s = '';
    for (let i = 0; i < topics; i++) s += push(randomWord());
    return s + push(small(64)) + push(small(128)) + hexByte(0xa0 + topics);
  }
  if (r < 91) {
    // CALL family
    const op = pick(['f1', 'f2', 'f4', 'fa']);
    let s = push(small(64)) + push(small(64)) + push(small(64)) + push(small(64));
    if (op === 'f1' || op === 'f2') s += push(rand() < 0.5 ? 0n : small(2000));
    s += push(randomAddress());
    s += rand() < 0.15 ? '5a' : push(BigInt(int(40000)));
    return s + op + useValue();
  }
  if (r < 96) {
    const init = pick(INIT_CODES);
    let s = '';
    if (init.length) s += push(BigInt('0x' + init.padEnd(64, '0'))) + '5f52';
    const value = rand() < 0.6 ? 0n : small(500);
    if (rand() < 0.5) return s + push(BigInt(init.length / 2)) + '5f' + push(value) + 'f0' + useValue();
    return s + push(small(4)) + push(BigInt(init.length / 2)) + '5f' + push(value) + 'f5' + useValue();
  }
  if (r < 98) return push(small(4)) + push(randomWord()) + pick(['80', '81', '90']) + '50' + useValue();
  return push(randomWord()) + '50';
}

function ending() {
  const r = int(10);
  if (r < 3) return '00';
  if (r < 6) return push(small(64)) + push(small(64)) + 'f3';
  if (r < 8) return push(small(64)) + push(small(64)) + 'fd';
  if (r < 9) return push(randomAddress()) + 'ff';
  return '';
}

function randomProgram() {
  let code = '';
  const n = 3 + int(25);
  for (let i = 0; i < n; i++) code += snippet();
  return code + ending();
}

function randomCase() {
  const accounts = { [CALLER]: { balance: '0x' + (10n ** 18n).toString(16) } };
  for (const c of CONTRACTS) {
    const storage = {};
    if (rand() < 0.5) for (let i = 0; i < 3; i++) storage['0x' + int(8).toString(16)] = '0x' + (1 + int(3)).toString(16);
    accounts[c] = { balance: '0x' + int(5000).toString(16), code: '0x' + randomProgram(), storage };
  }
  let data = '0x';
  for (let i = int(40); i > 0; i--) data += hexByte(int(256));
  return { accounts, caller: CALLER, to: CONTRACTS[0], value: '0x' + int(1000).toString(16), data, gas: 200000 + int(2000000) };
}

// Hand-written cases: precompiles 0x01-0x09, 63/64 forwarding, deep recursion, SELFDESTRUCT in a constructor.
function handCases() {
  const cases = [];
  const one = (code, extra = {}) => ({
    accounts: { [CALLER]: { balance: '0xde0b6b3a7640000' }, [CONTRACTS[0]]: { code: '0x' + code }, ...(extra.accounts || {}) },
    caller: CALLER, to: CONTRACTS[0], value: '0x0', data: extra.data || '0x', gas: extra.gas || 1000000,
  });
  // Each precompile on call data: CALLDATACOPY everything, CALL with all gas, return the output.
  const callPre = (id) => '365f5f37' + '5f5f365f5f' + push(BigInt(id)) + '5af1' + '3d5f5f3e3d5ff3';
  const inputs = {
    1: '456e9aea5e197a1f1af7a3e85a3212fa4049a3ba34c2289b4c860fc0b0c64ef3000000000000000000000000000000000000000000000000000000000000001c9242685bf161793cc25603c231bc2f568eb630ea16aa137d2664ac80388256084f8ae3bd7535248d0bd448298cc2e2071e56992d0774dc340c368ae950852ada',
    2: '616263', 3: '616263', 4: '00112233',
    5: '0000000000000000000000000000000000000000000000000000000000000001' + '0000000000000000000000000000000000000000000000000000000000000001' + '0000000000000000000000000000000000000000000000000000000000000001' + '03' + '05' + '07',
    6: '0000000000000000000000000000000000000000000000000000000000000001' + '0000000000000000000000000000000000000000000000000000000000000002'.repeat(1) + '0000000000000000000000000000000000000000000000000000000000000001' + '0000000000000000000000000000000000000000000000000000000000000002',
    7: '0000000000000000000000000000000000000000000000000000000000000001' + '0000000000000000000000000000000000000000000000000000000000000002' + '0000000000000000000000000000000000000000000000000000000000000009',
    8: '',
    9: '0000000c48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d182e6ad7f520e511f6c3e2b8c68059b6bbd41fbabd9831f79217e1319cde05b61626300000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000300000000000000000000000000000001',
  };
  for (const [id, input] of Object.entries(inputs)) cases.push(one(callPre(id), { data: '0x' + input }));
  // Broken inputs: a point off the curve for 0x06, a pairing input of the wrong length, a bad BLAKE2F flag.
  cases.push(one(callPre(6), { data: '0x' + '00'.repeat(31) + '01' + '00'.repeat(31) + '03' + '00'.repeat(64) }));
  cases.push(one(callPre(8), { data: '0x' + '00'.repeat(191) }));
  cases.push(one(callPre(9), { data: '0x' + inputs[9].slice(0, -2) + '02' }));
  // 63/64: the callee reports GAS into storage; the caller asks for more than it has.
  cases.push(one('5f5f5f5f5f' + push(BigInt(CONTRACTS[1])) + push(10n ** 9n) + 'f1' + '5a5f5500',
    { accounts: { [CONTRACTS[1]]: { code: '0x5a5f5500' } }, gas: 500000 }));
  // Recursion to the depth limit through CALL with all gas.
  cases.push(one('5f5c600101805f5d5f555f5f5f5f5f305af100', { gas: 20000000 }));
  // SELFDESTRUCT in a constructor, then the address is read back.
  cases.push(one(push(BigInt('0x' + '6000ff'.padEnd(64, '0'))) + '5f52' + '60035f5ff0' + '80315f55' + '3b60015500'));
  // A contract created and destroyed in one transaction versus an old one destroyed (EIP-6780).
  cases.push(one(push(BigInt(CONTRACTS[1])) + 'ff', { accounts: { [CONTRACTS[1]]: { code: '0x00', balance: '0x10' } } }));
  return cases;
}

// --- ethereumjs side ----------------------------------------------------------------------
const common = new Common({ chain: Mainnet, hardfork: Hardfork.Cancun });

async function runEthereumjs(c) {
  const evm = await createEVM({ common });
  const sm = evm.stateManager;
  for (const [a, acc] of Object.entries(c.accounts)) {
    const address = new Address(hexToBytes(a));
    await sm.putAccount(address, new Account(BigInt(acc.nonce || 0), BigInt(acc.balance || 0)));
    if (acc.code && acc.code !== '0x') await sm.putCode(address, hexToBytes(acc.code));
    for (const [k, v] of Object.entries(acc.storage || {}))
      await sm.putStorage(address, hexToBytes('0x' + BigInt(k).toString(16).padStart(64, '0')), hexToBytes('0x' + BigInt(v).toString(16).padStart(64, '0')));
  }
  // Warm from the start, as a transaction would have it.
  for (let i = 1; i <= 10; i++) evm.journal.addAlwaysWarmAddress(addr(i));
  evm.journal.addAlwaysWarmAddress(c.caller);
  evm.journal.addAlwaysWarmAddress(c.to);
  evm.journal.addAlwaysWarmAddress(addr(0));
  const r = await evm.runCall({
    caller: new Address(hexToBytes(c.caller)), origin: new Address(hexToBytes(c.caller)),
    to: new Address(hexToBytes(c.to)), value: BigInt(c.value), data: hexToBytes(c.data), gasLimit: BigInt(c.gas),
  });
  const e = r.execResult;
  const err = e.exceptionError;
  const status = !err ? 'success' : err.error === 'revert' ? 'revert' : 'halt';
  return { evm, sm, status, gas: e.executionGasUsed, refund: e.gasRefund ?? 0n, output: bytesToHex(e.returnValue),
           logs: (e.logs || []).map(([a, topics, data]) => ({ address: bytesToHex(a), topics: topics.map(bytesToHex), data: bytesToHex(data) })),
           // EIP-6780: only accounts created in this transaction are really deleted.
           destroyed: new Set([...(e.selfdestruct || new Map()).keys()].map((k) => k.toLowerCase())
             .filter((k) => [...(e.createdAddresses || new Set())].some((c) => c.toLowerCase() === k))),
           reason: err ? err.error : '' };
}

async function accountOf(sm, a) {
  const acc = await sm.getAccount(new Address(hexToBytes(a)));
  if (!acc) return null;
  const code = bytesToHex(await sm.getCode(new Address(hexToBytes(a))));
  if (acc.nonce === 0n && acc.balance === 0n && code === '0x') return null;
  const storage = {};
  for (let k = 0n; k < 32n; k++) {
    const v = await sm.getStorage(new Address(hexToBytes(a)), hexToBytes('0x' + k.toString(16).padStart(64, '0')));
    if (v.length && BigInt(bytesToHex(v)) !== 0n) storage['0x' + k.toString(16)] = '0x' + BigInt(bytesToHex(v)).toString(16);
  }
  return { balance: '0x' + acc.balance.toString(16), nonce: Number(acc.nonce), code, storage };
}

// Canonical JSON: object members sorted, so that member order never counts.
const canon = (x) => (Array.isArray(x) ? x.map(canon) : x && typeof x === 'object'
  ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, canon(x[k])])) : x);
const norm = (x) => JSON.stringify(canon(x));

async function compare(c, ours, index) {
  const theirs = await runEthereumjs(c);
  const problems = [];
  if (ours.status !== theirs.status) problems.push(`status ${ours.status} (${ours.reason}) vs ${theirs.status} (${theirs.reason})`);
  if (BigInt(ours.gas) !== theirs.gas) problems.push(`gas ${ours.gas} vs ${theirs.gas}`);
  if (ours.status === 'success') {
    let intrinsic = 21000n;
    for (const b of hexToBytes(c.data)) intrinsic += b ? 16n : 4n;
    const cap = (theirs.gas + intrinsic) / 5n;
    const refund = theirs.refund < cap ? theirs.refund : cap;
    if (BigInt(ours.refund) !== refund) problems.push(`refund ${ours.refund} vs ${refund}`);
  }
  if (ours.status !== 'halt' && ours.output !== theirs.output) problems.push(`output ${ours.output} vs ${theirs.output}`);
  if (norm(ours.logs) !== norm(theirs.logs)) problems.push(`logs ${norm(ours.logs)} vs ${norm(theirs.logs)}`);
  const addresses = new Set([...Object.keys(c.accounts), ...Object.keys(ours.accounts)]);
  for (const a of addresses) {
    let mine = ours.accounts[a] || null;
    if (mine && mine.nonce === 0 && BigInt(mine.balance) === 0n && mine.code === '0x') mine = null;
    let other = theirs.destroyed.has(a) ? null : await accountOf(theirs.sm, a);
    if (mine) {
      const storage = {};
      for (const [k, v] of Object.entries(mine.storage)) storage[k] = v;
      mine = { ...mine, storage };
    }
    if (norm(mine) !== norm(other)) problems.push(`account ${a}: ${norm(mine)} vs ${norm(other)}`);
  }
  if (problems.length) {
    console.log(`MISMATCH case ${index} (seed ${seed}): ${norm(c)}`);
    for (const p of problems) console.log('  ' + p);
    return false;
  }
  return true;
}

async function main() {
  if (!runner) {
    console.error('usage: node differential.js <zvm-run> [--seed N] [--count N]');
    process.exit(2);
  }
  const cases = [...handCases()];
  for (let i = 0; i < count; i++) cases.push(randomCase());
  const input = cases.map((c) => JSON.stringify(c)).join('\n') + '\n';
  const run = spawnSync(runner, [], { input, maxBuffer: 1 << 30 });
  if (run.status !== 0) throw new Error(`zvm-run failed: ${run.stderr}`);
  const lines = run.stdout.toString().trim().split('\n');
  let mismatches = 0;
  const statuses = {};
  for (let i = 0; i < cases.length; i++) {
    const ours = JSON.parse(lines[i]);
    const key = ours.status + (ours.reason ? ` (${ours.reason})` : '');
    statuses[key] = (statuses[key] || 0) + 1;
    if (ours.status === 'error' || ours.status === 'refused') {
      console.log(`ERROR case ${i}: ${ours.reason}`);
      mismatches++;
      continue;
    }
    if (!(await compare(cases[i], ours, i))) mismatches++;
    if (mismatches >= 20) break;
  }
  console.log(`endings: ${JSON.stringify(statuses)}`);
  console.log(`${cases.length} cases, ${mismatches} mismatches`);
  process.exit(mismatches === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
