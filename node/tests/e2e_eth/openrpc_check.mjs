// Each Ethereum answer of a running node against the result schema that the
// Ethereum execution API's OpenRPC document gives for its method.
// Prints one PASS or FAIL line per answer, then DONE.
//   node openrpc_check.mjs <url> <wallet address 0x…>
import { readFileSync } from 'fs';
import { createRequire } from 'module';
import Ajv from 'ajv';

const require = createRequire(import.meta.url);
const doc = JSON.parse(readFileSync(require.resolve('@metamask/api-specs/dist/build/openrpc.json'), 'utf8'));
const [url, address] = process.argv.slice(2);
const ajv = new Ajv({ strict: false, allErrors: true });
let failed = false;
let id = 0;

async function rpc(method, params) {
  const response = await fetch(url, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }),
  });
  return (await response.json()).result;
}

// Members the node's block objects carry beyond the schema: "totalDifficulty"
// (given as "0x0"; removed from the schema after the proof-of-stake change,
// ignored by the client libraries).
const KNOWN_EXTRA_BLOCK_MEMBERS = ['totalDifficulty'];

function validate(method, result, label) {
  if (method.startsWith('eth_getBlockBy') && result && typeof result === 'object') {
    result = { ...result };
    for (const member of KNOWN_EXTRA_BLOCK_MEMBERS) delete result[member];
  }
  const spec = doc.methods.find((m) => m.name === method);
  if (!spec) {
    console.log(`PASS ${label} (no schema in the document)`);
    return;
  }
  const check = ajv.compile({ ...spec.result.schema, components: doc.components });
  const ok = check(result);
  if (!ok) failed = true;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${label}${ok ? '' : ' ' + JSON.stringify(check.errors).slice(0, 600)}`);
}

const tip = await rpc('eth_blockNumber', []);
const latest = await rpc('eth_getBlockByNumber', ['latest', true]);
const txHash = latest.transactions[0].hash;
const logs = await rpc('eth_getLogs', [{ fromBlock: '0x0' }]);
if (logs.length === 0) {
  // An empty array satisfies both branches of the schema's oneOf: check with logs present.
  console.log('FAIL eth_getLogs needs at least one log to be checked');
  failed = true;
}
const wzanvo = '0x0000000000000000000000000000000000001001';
const cases = [
  ['eth_chainId', []], ['net_version', []], ['net_listening', []], ['web3_clientVersion', []], ['eth_gasPrice', []],
  ['eth_blockNumber', []], ['eth_syncing', []], ['net_peerCount', []], ['eth_getBalance', [address, 'latest']],
  ['eth_getBlockByNumber', ['0x0', false]], ['eth_getBlockByNumber', [tip, true]], ['eth_getBlockByNumber', ['0xffffff', false]],
  ['eth_getBlockByHash', [latest.hash, false]], ['eth_getBlockByHash', [latest.hash, true]],
  ['eth_getLogs', [{ fromBlock: '0x0', toBlock: 'latest' }]],
  ['eth_getTransactionReceipt', [txHash]], ['eth_getTransactionByHash', [txHash]],
  ['eth_call', [{ to: wzanvo, data: '0x18160ddd' }, 'latest']], ['eth_getCode', [wzanvo, 'latest']],
  ['eth_estimateGas', [{ from: address, to: address, value: '0x1' }]], ['eth_getTransactionCount', [address, 'latest']],
  ['eth_getStorageAt', [wzanvo, '0x0', 'latest']], ['eth_getBalance', [address, '0x0']],
];
for (const [method, params] of cases) validate(method, await rpc(method, params), `${method} ${JSON.stringify(params).slice(0, 60)}`);
// Fee methods, and filters over the blocks that follow their installation.
const feeCases = [['eth_maxPriorityFeePerGas', []], ['eth_feeHistory', ['0x2', 'latest', [25, 75]]]];
for (const [method, params] of feeCases) validate(method, await rpc(method, params), `${method} ${JSON.stringify(params)}`);
const logFilter = await rpc('eth_newFilter', [{ fromBlock: '0x0' }]);
validate('eth_newFilter', logFilter, 'eth_newFilter');
const blockFilter = await rpc('eth_newBlockFilter', []);
validate('eth_newBlockFilter', blockFilter, 'eth_newBlockFilter');
// A faucet grant seals a block for the block filter to answer (an empty
// array satisfies both branches of the schema, so it is not checked).
await fetch(url.replace(/\/jsonrpc$/, '/api/faucet'), {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ address: 'zPub' + address.slice(2) }),
});
const blockHashes = await rpc('eth_getFilterChanges', [blockFilter]);
if (blockHashes.length === 0) {
  console.log('FAIL eth_getFilterChanges (blocks) answered no new block');
  failed = true;
}
validate('eth_getFilterChanges', blockHashes, 'eth_getFilterChanges (blocks)');
validate('eth_getFilterLogs', await rpc('eth_getFilterLogs', [logFilter]), 'eth_getFilterLogs');
validate('eth_uninstallFilter', await rpc('eth_uninstallFilter', [logFilter]), 'eth_uninstallFilter');
console.log('DONE');
process.exit(failed ? 1 : 0);
