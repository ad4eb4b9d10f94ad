// The chain's native operations outside transfers (vesting claim, paid stake,
// contract deployment, calls and gas), the contract registry they keep, and
// the verified form of a transfer.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "chain_fixture.hpp"
#include "zcore/zchain/chain_internal.hpp"

using namespace zchain_test;
using ztx::ZTx;

namespace {

// 2026-03-08, 20:00 UTC: the first unlock date of the default schedule has passed.
constexpr std::int64_t kFirstUnlockDay = 1773000000;
// No test deploys a contract here. Calls to this address run on the EVM and not through the
// registry, so they succeed without a registry entry.
const std::string kEngineContract = "0x" + std::string(40, '4');

// Opens the chain at a time when one month of vesting can be claimed. Calling open() again acts as
// a restart, since it reads back whatever `store` holds at that moment.
struct Operations : OpenedChain {
  Operations() : OpenedChain(kFirstUnlockDay) {}

  // Starts again on an empty store: each case gets a chain of its own.
  void fresh() {
    // The store has to be replaced before open(). With the old one in place the chain would come
    // back with the previous case's contracts, stakes and balances.
    store = std::make_shared<storage::MemoryStore>();
    open();
  }

  // Everything an operation can touch: memory, the EVM, the registry, the store.
  std::string everything() {
    // Each item becomes a line of text with a prefix for its source, so two snapshots compare with
    // == and a mismatch shows which part moved.
    std::string out = state_dump(chain);
    for (const auto& tx : chain.pending) out += "pending:" + zchain::detail::tx_json(tx) + "\n";
    for (const auto& [slot, value] : fake_evm(chain).slots) out += "evm:" + slot + "=" + value + "\n";
    // Copied into an ordered map so that the text doesn't depend on the order in which the
    // registry yields its entries.
    std::map<std::string, std::string> contracts;
    // Just the code is taken from each entry; contract storage appears in the snapshot through the
    // stored registry document.
    for (const auto& [address, entry] : chain.contracts.contracts) contracts[address] = entry.code;
    for (const auto& [address, code] : contracts) out += "contract:" + address + "=" + code + "\n";
    for (const auto& [key, value] : store->entries()) out += "store:" + key + "=" + value + "\n";
    return out;
  }
};

// Success becomes the empty string, so one comparison checks both the outcome and the exact
// message. The overload below does the same for a result and drops its value.
std::string error_of(const ztypes::Status& status) { return status.ok() ? std::string() : status.error(); }
template <class T>
std::string error_of(const ztypes::Result<T>& result) {
  return result.ok() ? std::string() : result.error();
}

}  // namespace

// Every refusal of every operation leaves memory, EVM, registry and store as
// they were; a refusal by the store alone goes through once the store writes.
TEST_F(Operations, ARefusalChangesNothing) {
  const std::string staker = account("staker");
  const std::string user = account("user");
  // A contract's address is built from its deployer and the nonce. The deploy helper below passes
  // nonce 1, hence the "_1".
  const std::string deployed = "contract_" + user + "_1";
  const Amount one_month = zchain::vesting_unlocked_amount(chain.vesting, 1);
  // The failing store's own text. The operations put their message in front of it, except the
  // treasury credits, which return it bare.
  const std::string injected = ": IO error: injected failure";
  // Looks up `store` when it is called, so it reaches the store that fresh() has just made and not
  // the one present when the table was built.
  auto fail_store = [&] { store->fail_writes = true; };
  // The nonce is fixed at 1, so a second deployment by the same user lands on the same address.
  // The "deploy: exists" case relies on this.
  auto deploy = [&](Amount charge) { return error_of(zchain::deploy_contract(chain, user, "6080", 1, charge)); };
  auto call = [&](const std::string& contract, std::string_view data, Amount charge) {
    return error_of(zchain::call_contract(chain, user, contract, data, charge));
  };
  auto stake = [&](Amount amount) { return error_of(zchain::stake_validator(chain, staker, amount)); };

  // `setup` runs on a fresh chain before the snapshot is taken. `run` must be repeatable, because
  // store failures are tried a second time without another setup.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<std::string()> run;
    std::string error;
  };
  // The lambdas hold references to the locals and the fixture, so the table is built once while
  // each case acts on the chain opened for it.
  const std::vector<Case> cases = {
      {"vesting: nothing claimable", [&] { chain.vesting.claimed_amount = one_month; },
       [&] { return error_of(zchain::claim_vesting(chain)); },
       "Aucun token disponible — prochain unlock le : 08/04/2026"},
      {"vesting: reserve short", [&] { put_balance(chain, std::string(zcore::kVestingAddress), 5); },
       [&] { return error_of(zchain::claim_vesting(chain)); },
       fmt::format("Réserve vesting insuffisante : 5 disponible, {} requis", amount_str(one_month))},
      {"vesting: store", fail_store, [&] { return error_of(zchain::claim_vesting(chain)); },
       "Failed to store vesting claim" + injected},
      {"stake: registered", [&] { ASSERT_TRUE(zchain::add_validator(chain, staker, coins(1000)).ok()); },
       [&] { return stake(coins(1000)); }, "Validator already registered"},
      {"stake: balance", [&] { put_balance(chain, staker, coins(999)); }, [&] { return stake(coins(1000)); },
       "Insufficient balance for stake"},
      {"stake: minimum", [&] { put_balance(chain, staker, coins(2000)); }, [&] { return stake(coins(999)); },
       "Stake too low"},
      {"stake: cap", [&] {
         // 2000 coins cover the stake of 1000, so the balance check passes and the cap is what
         // refuses.
         put_balance(chain, staker, coins(2000));
         set->max_validators = 0;
       },
       [&] { return stake(coins(1000)); }, "Validator cap reached"},
      // The table entry added before the write goes again.
      {"stake: store", [&] {
         // Balance and amount are both acceptable here, so the failed write is the sole reason to
         // refuse and the retry can succeed.
         put_balance(chain, staker, coins(2000));
         fail_store();
       },
       [&] { return stake(coins(1000)); }, "Failed to store validator stake" + injected},
      {"deploy: gas", [] {}, [&] { return deploy(5); }, "Insufficient balance for gas"},
      {"deploy: exists", [&] { ASSERT_EQ(deploy(0), ""); }, [&] { return deploy(0); },
       "Contract deployment failed: Contract already exists"},
      // The registry entry added before the write goes again.
      {"deploy: store", [&] {
         // 10 covers the charge of 3, on the first attempt and on the retry.
         put_balance(chain, user, 10);
         fail_store();
       },
       [&] { return deploy(3); },
       "Failed to store gas charge" + injected},
      {"call: gas", [&] { ASSERT_EQ(deploy(0), ""); }, [&] { return call(deployed, "balanceOf", 1); },
       "Insufficient balance for gas"},
      {"call: not found", [] {}, [&] { return call(deployed, "balanceOf", 0); },
       "Contract call failed: Contract not found"},
      {"call: method", [&] { ASSERT_EQ(deploy(0), ""); }, [&] { return call(deployed, "transfer", 0); },
       "Contract call failed: Method 'unknown' not found in contract"},
      // The EVM ran the call and wrote; a charge that cannot be stored undoes it.
      {"call on the EVM: store", [&] {
         // The balance covers the charge, so the refusal comes after the call has run. Slots left
         // behind by the EVM would show in the "evm:" lines of the snapshot.
         put_balance(chain, user, 10);
         fail_store();
       },
       [&] { return call(kEngineContract, "balanceOf", 3); }, "Failed to store gas charge" + injected},
      {"gas: balance", [] {}, [&] { return error_of(zchain::charge_contract_gas(chain, user, 1)); },
       "Insufficient balance for gas"},
      {"gas: store", fail_store, [&] { return error_of(zchain::charge_contract_gas(chain, user, 0)); },
       "Failed to store gas charge" + injected},
      {"treasury credits: short", [] {},
       [&] {
         // Each credit fits the treasury alone, but together they exceed it by one unit: with a
         // balance of T they ask for 1 + T. Paying the first before noticing the second would show
         // as a changed state. The balance is read at run time, from the chain of this case.
         const Amount treasury = zchain::balance_of(chain, zcore::kTreasuryAddress);
         return error_of(zchain::credit_from_treasury(chain, {{user, 1}, {staker, treasury}}));
       },
       "Insufficient balance"},
      {"treasury credits: store", fail_store,
       [&] { return error_of(zchain::credit_from_treasury(chain, {{user, 1}, {staker, 2}})); },
       "IO error: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.setup();
    // Taken after the setup, so that balances, deployments and validators it added count as the
    // starting state.
    const std::string before = everything();
    EXPECT_EQ(c.run(), c.error);
    EXPECT_EQ(everything(), before);
    EXPECT_FIGURES(chain);
    if (store->fail_writes) {
      store->fail_writes = false;
      // The same operation runs again without a new setup. A leftover from the refused attempt
      // would surface here, for instance as "Contract already exists" or "Validator already
      // registered".
      EXPECT_EQ(c.run(), "");
      // Guards against an operation that reports success and does nothing; even the gas charge of
      // 0 has to leave a trace.
      EXPECT_NE(everything(), before);
    }
  }
}

// What each operation did is in the store before it answers: a restart finds
// the same state, registry included.
TEST_F(Operations, ChangesSurviveARestart) {
  const std::string staker = account("staker"), user = account("user");
  put_balance(chain, staker, coins(3000));
  put_balance(chain, user, 100);
  ASSERT_EQ(error_of(zchain::stake_validator(chain, staker, coins(1000))), "");
  auto claimed = zchain::claim_vesting(chain);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_EQ(*claimed, zchain::vesting_unlocked_amount(chain.vesting, 1));
  auto address = zchain::deploy_contract(chain, user, "6080", 7, 2);
  ASSERT_TRUE(address.ok()) << address.error();
  EXPECT_EQ(*address, "contract_" + user + "_7");
  // The argument list after the method name is accepted, and a new contract with no "balance" text
  // in its storage answers "0".
  auto called = zchain::call_contract(chain, user, *address, "balanceOf(x)", 3);
  ASSERT_TRUE(called.ok()) << called.error();
  EXPECT_EQ(*called, "0");
  // 100 less 2 for the deployment and 3 for the call.
  EXPECT_EQ(zchain::balance_of(chain, user), 95u);
  // One record for each operation, in the order they ran: the deployment and the call each queue a
  // gas charge.
  const std::vector<std::string> labels = {"validator_stake", "vesting_auto_claim", "contract_gas_charge",
                                           "contract_gas_charge"};
  ASSERT_EQ(chain.pending.size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i)
    EXPECT_TRUE(zchain::detail::payload_is(chain.pending[i], labels[i])) << i;
  EXPECT_EQ(store->entries().at(std::string(zchain::kDeployedContractsKey)),
            R"({")" + *address + R"(":{"code":"6080","storage":{}}})");

  const std::string before = everything();
  // The store is kept, so everything in memory must be rebuilt from it.
  open();
  EXPECT_EQ(everything(), before);  // the registry read at opening
  // Shows that the registry read back is in use for new deployments. The refused attempt must
  // again leave no change.
  EXPECT_EQ(error_of(zchain::deploy_contract(chain, user, "6080", 7, 0)),
            "Contract deployment failed: Contract already exists");
  EXPECT_EQ(everything(), before);
}

// The stored registry is read as a whole at opening: a "balance" text answers
// calls; a document with one bad entry stops the opening, named.
TEST_F(Operations, RegistryReadFromTheStore) {
  const std::string user = account("user");
  // An empty `answer` means that the chain must refuse to open on this document.
  struct Case {
    const char* document;
    std::string answer;
  };
  // A missing "storage" is accepted, while a "code" or "balance" that isn't text is not. In the
  // third document contract_a is sound, yet the bad contract_b still stops the opening.
  const Case cases[] = {
      {R"({"contract_a":{"code":"60","storage":{"balance":"1234"}},"contract_b":{"code":"61"}})", "1234"},
      {R"({"contract_a":{"code":"60","storage":{}}})", "0"},
      {R"({"contract_a":{"code":"60"},"contract_b":{"code":7}})", ""},
      {R"({"contract_a":{"code":"60","storage":{"balance":5}}})", ""},
      {R"([1])", ""},
      {R"({"contract_a")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    store = std::make_shared<storage::MemoryStore>();
    // The document must be in the store before the chain opens, as that is when the registry is
    // read.
    ASSERT_TRUE(store->put(zchain::kDeployedContractsKey, c.document).ok());
    if (c.answer.empty()) {
      auto refused = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
      ASSERT_FALSE(refused.ok());
      // Compares the start of the message; what follows the parenthesis is left open, as the
      // reason differs between documents.
      EXPECT_EQ(refused.error().rfind("The store is damaged: state:deployed_contracts cannot be read (", 0), 0u)
          << refused.error();
      continue;
    }
    open();
    auto answer = zchain::call_contract(chain, user, "contract_a", "balanceOf", 0);
    EXPECT_EQ(answer.ok() ? *answer : answer.error(), c.answer);
  }
}

// A deployment writes the whole registry back: entries read from the store
// keep their storage, and text is escaped as it was read.
TEST_F(Operations, RegistryWrittenBackWhole) {
  const std::string user = account("user");
  // Holds an escaped quote and backslash in the code and an escaped quote in the balance. Writing
  // back without escaping would give a different or unreadable document.
  const std::string kept = R"("contract_a":{"code":"60\"61\\","storage":{"balance":"12\"34"}})";
  ASSERT_TRUE(store->put(zchain::kDeployedContractsKey, "{" + kept + "}").ok());
  open();
  auto address = zchain::deploy_contract(chain, user, "6080", 2, 0);
  ASSERT_TRUE(address.ok()) << address.error();
  const std::string added = "\"" + *address + R"(":{"code":"6080","storage":{}})";
  const std::string stored = store->entries().at(std::string(zchain::kDeployedContractsKey));
  // The order of the entries isn't part of the contract, so both are accepted, but each entry must
  // match to the character.
  EXPECT_TRUE(stored == "{" + kept + "," + added + "}" || stored == "{" + added + "," + kept + "}") << stored;
  // Callers get the text unescaped: 12"34.
  EXPECT_EQ(*zchain::call_contract(chain, user, "contract_a", "balanceOf", 0), "12\"34");
}

// Each chain keeps its own registry, even two at once in one process.
TEST_F(Operations, TwoChainsDoNotShareARegistry) {
  const std::string user = account("user");
  PeerNode other;
  other.open(clock);
  auto deployed = zchain::deploy_contract(chain, user, "6080", 1, 0);
  ASSERT_TRUE(deployed.ok()) << deployed.error();
  EXPECT_EQ(error_of(zchain::call_contract(other.chain, user, *deployed, "balanceOf", 0)),
            "Contract call failed: Contract not found");
  // Same user and nonce, so the same address as on the first chain. The different code is what
  // tells the two registries apart below.
  EXPECT_EQ(error_of(zchain::deploy_contract(other.chain, user, "6081", 1, 0)), "");
  EXPECT_EQ(chain.contracts.contracts.at(*deployed).code, "6080");
  EXPECT_EQ(other.chain.contracts.contracts.at(*deployed).code, "6081");
  EXPECT_FALSE(other.store->entries().empty());
  // The stored documents must be separate as well, not just the registries in memory.
  EXPECT_EQ(other.store->entries().at(std::string(zchain::kDeployedContractsKey)).find("6080"), std::string::npos);
}

// The signature is checked over the encoding with an empty signature field,
// and the id is the hash of the signed transaction.
TEST(VerifyTransfer, Cases) {
  ZTx good{kKey1Address, account("bbbb"), coins(1), 5, 3, "", {0x01, 0x02}};
  // Fills in the signature left empty above; the copies below start from this signed transaction.
  sign_tx(good, secret_key(1));
  ZTx copy = good;
  copy.signature.clear();
  // `good` is already signed here, so equality shows that signing ignores whatever the signature
  // field holds.
  EXPECT_EQ(ztx::signing_bytes(good), ztx::encode_tx_to_vec(copy));

  ZTx other_key = good;
  // A well-formed signature, but by key 2 while the sender is still key 1's address.
  sign_tx(other_key, secret_key(2));
  ZTx upper_digits = good;
  // Starts at 4 to leave the "zSig" prefix alone. Upper-case digits spell the same bytes, but the
  // id covers the signature text, so accepting them would give one transfer a second id.
  for (std::size_t i = 4; i < upper_digits.signature.size(); ++i)
    upper_digits.signature[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_digits.signature[i])));
  ZTx changed_amount = good;
  changed_amount.amount += 1;
  ZTx unsigned_tx = good;
  unsigned_tx.signature.clear();
  struct Case {
    const char* name;
    ZTx tx;
    std::string error;
  };
  const Case cases[] = {
      {"good", good, ""},
      {"missing", unsigned_tx, "Missing signature"},
      {"other key", other_key, "Signature verification failed"},
      {"upper-case digits", upper_digits, "Signature verification failed"},
      {"changed after signing", changed_amount, "Signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = zchain::verify_transfer(c.tx);
    EXPECT_EQ(error_of(verified), c.error);
    if (verified.ok()) {
      // Hashes the transaction with its signature in place, unlike the bytes that were signed.
      EXPECT_EQ(verified->id(), ztx::hash_tx(c.tx));
      EXPECT_EQ(verified->tx(), c.tx);
    }
  }
}
