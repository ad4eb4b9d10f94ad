// ethers, web3.js or viem on their defaults (no type, fee or gas set by the
// script, batching as the library does it): a plain payment, a contract
// deployment, a contract write, WZANVO wrapped by a plain payment and
// unwrapped, and an EIP-2930 payment (its type set, nothing else). After each,
// both sides' balances, read straight from the node, change by exactly what
// the receipt says: value and gas used × effective gas price (a plain payment's
// receiver gets the value less the chain's 0.01 % royalty).
// Prints one PASS or FAIL line per check, then DONE.
//   node clients_defaults.mjs <url> <wallet secret hex> <ethers|web3|viem>
import solc from 'solc';

const [url, secret, client] = process.argv.slice(2);
const WZANVO = '0x0000000000000000000000000000000000001001';
const WZANVO_ABI = [
  { type: 'function', name: 'withdraw', stateMutability: 'nonpayable', inputs: [{ name: 'wad', type: 'uint256' }], outputs: [] },
  { type: 'function', name: 'balanceOf', stateMutability: 'view', inputs: [{ name: 'who', type: 'address' }], outputs: [{ name: '', type: 'uint256' }] },
];
const receiver = '0x' + { ethers: '7a', web3: '7b', viem: '7c' }[client].repeat(20);
let failed = false;
const check = (name, ok, detail = '') => {
  if (!ok) failed = true;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${client} ${name}${ok ? '' : ' ' + detail}`);
};

async function rpc(method, params) {
  const answer = await fetch(url, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  }).then((r) => r.json());
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.result;
}
const balance = async (address) => BigInt(await rpc('eth_getBalance', [address, 'latest']));

function compile() {
  const source = `
pragma solidity ^0.8.0;
contract Box {
  event Set(uint256 value);
  uint256 public value;
  function set(uint256 v) external { value = v; emit Set(v); }
}`;
  const input = {
    language: 'Solidity', sources: { 'Box.sol': { content: source } },
    settings: { evmVersion: 'cancun', outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const c = out.contracts['Box.sol'].Box;
  return { abi: c.abi, bytecode: '0x' + c.evm.bytecode.object };
}

// The same steps for each library: each returns the receipt's hash.
async function library() {
  if (client === 'ethers') {
    const { JsonRpcProvider, Wallet, ContractFactory, Contract } = await import('ethers');
    const provider = new JsonRpcProvider(url);
    const wallet = new Wallet('0x' + secret, provider);
    return {
      address: wallet.address,
      pay: async (to, value, extra = {}) => (await (await wallet.sendTransaction({ to, value, ...extra })).wait()).hash,
      deploy: async (abi, bytecode) => {
        const contract = await new ContractFactory(abi, bytecode, wallet).deploy();
        await contract.waitForDeployment();
        return contract.deploymentTransaction().hash;
      },
      write: async (address, abi, name, args) => (await (await new Contract(address, abi, wallet)[name](...args)).wait()).hash,
      read: async (address, abi, name, args) => new Contract(address, abi, provider)[name](...args),
      close: () => provider.destroy(),
    };
  }
  if (client === 'web3') {
    const { Web3 } = await import('web3');
    const web3 = new Web3(url);
    const account = web3.eth.accounts.wallet.add('0x' + secret)[0];
    const from = account.address;
    return {
      address: from,
      pay: async (to, value, extra = {}) => (await web3.eth.sendTransaction({ from, to, value, ...extra })).transactionHash,
      deploy: async (abi, bytecode) => {
        let hash = null;
        await new web3.eth.Contract(abi).deploy({ data: bytecode }).send({ from })
          .on('transactionHash', (h) => { hash = h; });
        return hash;
      },
      write: async (address, abi, name, args) =>
        (await new web3.eth.Contract(abi, address).methods[name](...args).send({ from })).transactionHash,
      read: async (address, abi, name, args) => BigInt(await new web3.eth.Contract(abi, address).methods[name](...args).call()),
      close: () => {},
    };
  }
  const { createPublicClient, createWalletClient, defineChain, http } = await import('viem');
  const { privateKeyToAccount } = await import('viem/accounts');
  const id = Number(await rpc('eth_chainId', []));
  const chain = defineChain({ id, name: 'Zanvo', nativeCurrency: { name: 'ZANVO', symbol: 'ZVN', decimals: 18 },
    rpcUrls: { default: { http: [url] } } });
  const account = privateKeyToAccount('0x' + secret);
  const reader = createPublicClient({ chain, transport: http(url) });
  const writer = createWalletClient({ account, chain, transport: http(url) });
  const settled = async (hash) => (await reader.waitForTransactionReceipt({ hash })).transactionHash;
  return {
    address: account.address,
    pay: async (to, value, extra = {}) => settled(await writer.sendTransaction({ to, value, ...extra })),
    deploy: async (abi, bytecode) => settled(await writer.deployContract({ abi, bytecode })),
    write: async (address, abi, name, args) => settled(await writer.writeContract({ address, abi, functionName: name, args })),
    read: async (address, abi, name, args) => reader.readContract({ address, abi, functionName: name, args }),
    close: () => {},
  };
}

// Runs a step and checks both sides against its receipt: `sent` is what left
// the sender besides the fee, `got` what the other side gained.
async function step(name, other, sent, got, run) {
  try {
    const before = [await balance(lib.address), await balance(other)];
    const hash = await run();
    const receipt = await rpc('eth_getTransactionReceipt', [hash]);
    const fee = BigInt(receipt.gasUsed) * BigInt(receipt.effectiveGasPrice);
    const after = [await balance(lib.address), await balance(other)];
    check(`${name} status`, receipt.status === '0x1', JSON.stringify(receipt));
    check(`${name} sender pays value and gas used x price`, before[0] - after[0] === sent + fee,
      `${before[0] - after[0]} != ${sent} + ${fee}`);
    check(`${name} other side`, after[1] - before[1] === got, `${after[1] - before[1]} != ${got}`);
    const block = await rpc('eth_getBlockByNumber', [receipt.blockNumber, false]);
    check(`${name} block gas used`, block.gasUsed === receipt.gasUsed && receipt.cumulativeGasUsed === receipt.gasUsed);
    // ethers answers a repeated identical request (the nonce) from its own cache for 250 ms.
    if (client === 'ethers') await new Promise((resolve) => setTimeout(resolve, 300));
    return receipt;
  } catch (e) {
    check(name, false, String(e && e.shortMessage ? `${e.shortMessage} ${e.details || ''}` : e && e.stack));
    return null;
  }
}

const lib = await library();
const value = 10n ** 18n;
const royalty = value / 10000n;
const paid = await step('plain payment', receiver, value, value - royalty, () => lib.pay(receiver, value));
if (paid) check('plain payment is EIP-1559 by default', paid.type === '0x2', paid.type);

const { abi, bytecode } = compile();
let box = null;
const deployed = await step('deployment', receiver, 0n, 0n, () => lib.deploy(abi, bytecode));
if (deployed) box = deployed.contractAddress;
if (box) {
  await step('contract write', box, 0n, 0n, () => lib.write(box, abi, 'set', [7n]));
  check('contract state', (await lib.read(box, abi, 'value', [])) === 7n);
}

const wrapped = 5n * 10n ** 17n;
await step('wrap by plain payment', WZANVO, wrapped, wrapped, () => lib.pay(WZANVO, wrapped));
check('wrapped balance', (await lib.read(WZANVO, WZANVO_ABI, 'balanceOf', [lib.address])) === wrapped);
await step('unwrap', WZANVO, -wrapped, -wrapped, () => lib.write(WZANVO, WZANVO_ABI, 'withdraw', [wrapped]));

const listed = await step('EIP-2930 payment', receiver, value, value - royalty,
  () => lib.pay(receiver, value, { type: client === 'viem' ? 'eip2930' : 1, accessList: [{ address: receiver, storageKeys: [] }] }));
if (listed) check('EIP-2930 payment pays its access list', listed.type === '0x1' && BigInt(listed.gasUsed) === 23400n,
  `${listed.type} ${listed.gasUsed}`);

lib.close();
console.log('DONE');
process.exit(failed ? 1 : 0);
