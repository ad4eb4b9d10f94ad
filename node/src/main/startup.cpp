#include "main/startup.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/console.hpp"
#include "util/mutex.hpp"
#include "config/args.hpp"
#include "config/config.hpp"
#include "config/env.hpp"
#include "config/network.hpp"
#include "config/node_key.hpp"
#include "http_client/http_client.hpp"
#include "http_sync/sync_task.hpp"
#include "znet/network.hpp"
#include "main/block_production.hpp"
#include "main/chain_seam.hpp"
#include "main/data_dir_network.hpp"
#include "main/http_seam.hpp"
#include "main/https_setup.hpp"
#include "main/p2p_layer.hpp"
#include "main/panic.hpp"
#include "zapi/rest/promo_routes.hpp"
#include "main/reach_out.hpp"
#include "main/tcp_follower.hpp"
#include "main/runtime.hpp"
#include "storage/group_commit.hpp"
#include "storage/rocks_store.hpp"
#include "zapi/http/server.hpp"
#include "zcore/zbridge/bridge_state.hpp"
#include "main/write_relay.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "node/write_path.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace znode {

namespace {

const std::string kSeparator = [] {
  std::string s;
  for (int i = 0; i < 55; ++i) s += "═";
  return s;
}();

// Hooks of the test build of the program (ZANVO_TEST_HOOKS); the shipped
// program has no code that reads them, so its environment cannot change start-up.
struct TestHooks {
  // Holds start-up this long after binding the HTTP listener, so tests can show
  // that early clients wait instead of being refused.
  std::optional<std::chrono::milliseconds> serve_delay;
  // Replaces block production's 30 s initial wait.
  std::optional<std::chrono::milliseconds> initial_wait;
  // Block production's initial phase then waits until this file exists, so a
  // test can have its peers connected before the initial block.
  std::string initial_block_file;
  // "startup" raises a fatal internal error on the start-up sequence after the
  // banner; "task" raises one in a detached task once the node serves, to show
  // that only that task ends.
  std::string panic;
  // A file that holds RocksDB's count of write-ahead log syncs, rewritten
  // after each sync of answered writes, so tests see that syncs happen.
  std::string log_syncs_file;
  // While this file exists, the next log sync removes it and fails, as a
  // disk that could not write the log back would.
  std::string fail_sync_file;
  // Fewer blocks held in memory than the 10,000, so tests reach blocks that
  // left memory with a few dozen.
  std::optional<std::size_t> block_window;
  // Replaces the time limit of a read-only call (eth_call, eth_estimateGas).
  std::optional<std::chrono::milliseconds> call_time_limit;
  // The store's memtable in KiB: a small one switches logs and flushes within
  // a few writes, as a busy node's does.
  std::optional<std::size_t> store_buffer_kib;
  // Fewer storage slots held in memory, so tests reach slots read back from
  // the store with a few calls.
  std::optional<std::size_t> held_slots;
  // The store's compactions run as a write is about to begin, and flushes
  // and compactions never beside one, so tests know which write a
  // compaction's damage stops.
  bool store_settles = false;
  // A relay answers as soon as its primary does, its catch-up alone
  // following: what a relay's hop costs without the wait for the block.
  bool relay_answers_at_once = false;
  // A file that holds where a relay's passed-on writes spent their time,
  // summed, rewritten after each write: the relay benchmark's split.
  std::string relay_times_file;
  // The node's clock runs this far ahead of the system's, as a machine's
  // clock set wrong does: its blocks are dated that far ahead.
  std::optional<std::chrono::seconds> clock_ahead;
  // While this file exists, an answer about to be made from what it read of
  // the chain (logs, a receipt, a block) waits, with "<file>.held" there to
  // say so, so tests see what the node answers meanwhile.
  std::string hold_answers_file;
  // While this file exists, a running call (eth_call, eth_estimateGas)
  // that looks whether to stop is held there, as a long one would run on,
  // until the file is removed or the call is to stop (its time limit, its
  // client's going); each hold first adds a line to the file, so a test
  // knows a call is held where it runs.
  std::string call_hold_file;
  // Where the LAN address the ready report names is learnt from: a loopback
  // probe names 127.0.0.1, so a test can start a node by its join line and
  // still reach nothing but loopback.
  std::string lan_probe;
  // Replaces how long a relay waits for the primary's block of a write it
  // passed on, so a test sees what ends the wait before the wait runs out.
  std::optional<std::chrono::milliseconds> relay_block_wait;
};

// The system clock, moved ahead.
class ClockAhead final : public ztypes::Clock {
 public:
  ClockAhead(std::shared_ptr<const ztypes::Clock> clock, std::chrono::seconds ahead)
      : clock_(std::move(clock)), ahead_(ahead.count()) {}
  ztypes::UtcTime now() const override {
    ztypes::UtcTime t = clock_->now();
    t.seconds += ahead_;
    return t;
  }

 private:
  std::shared_ptr<const ztypes::Clock> clock_;
  std::int64_t ahead_;
};

#ifdef ZANVO_TEST_HOOKS
std::optional<std::chrono::milliseconds> test_millis(const char* name) {
  auto text = config::env_text(name);
  if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::chrono::milliseconds(std::stoul(*text));
}

std::optional<std::size_t> test_kib(const char* name) {
  auto millis = test_millis(name);  // the same digits rule
  if (!millis || millis->count() == 0) return std::nullopt;
  return static_cast<std::size_t>(millis->count());
}

TestHooks read_test_hooks() {
  std::optional<std::size_t> window;
  if (auto count = test_millis("ZANVO_TEST_BLOCK_WINDOW"); count && count->count() > 0)
    window = static_cast<std::size_t>(count->count());
  std::optional<std::chrono::seconds> clock_ahead;
  if (auto seconds = test_millis("ZANVO_TEST_CLOCK_AHEAD_S"))  // the same digits rule
    clock_ahead = std::chrono::seconds(seconds->count());
  return {.serve_delay = test_millis("ZANVO_TEST_SERVE_DELAY_MS"),
          .initial_wait = test_millis("ZANVO_TEST_INITIAL_WAIT_MS"),
          .initial_block_file = config::env_text("ZANVO_TEST_INITIAL_BLOCK_FILE").value_or(""),
          .panic = config::env_text("ZANVO_TEST_PANIC").value_or(""),
          .log_syncs_file = config::env_text("ZANVO_TEST_LOG_SYNCS_FILE").value_or(""),
          .fail_sync_file = config::env_text("ZANVO_TEST_FAIL_SYNC_FILE").value_or(""),
          .block_window = window,
          .call_time_limit = test_millis("ZANVO_TEST_CALL_TIME_LIMIT_MS"),
          .store_buffer_kib = test_kib("ZANVO_TEST_STORE_BUFFER_KB"),
          .held_slots = test_kib("ZANVO_TEST_HELD_SLOTS"),
          .store_settles = config::env_text("ZANVO_TEST_STORE_SETTLE").value_or("") == "1",
          .relay_answers_at_once = config::env_text("ZANVO_TEST_RELAY_AT_ONCE").value_or("") == "1",
          .relay_times_file = config::env_text("ZANVO_TEST_RELAY_TIMES_FILE").value_or(""),
          .clock_ahead = clock_ahead,
          .hold_answers_file = config::env_text("ZANVO_TEST_HOLD_ANSWERS_FILE").value_or(""),
          .call_hold_file = config::env_text("ZANVO_TEST_CALL_HOLD_FILE").value_or(""),
          .lan_probe = config::env_text("ZANVO_TEST_LAN_PROBE").value_or(""),
          .relay_block_wait = test_millis("ZANVO_TEST_RELAY_BLOCK_WAIT_MS")};
}
#else
TestHooks read_test_hooks() { return {}; }
#endif

// A test hook's report file, rewritten in place at one width: a reader sees
// the old line or the new one, and a rename per change would cost more than
// the change it reports. -1 when it cannot be opened.
int open_report(const std::string& file) { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }
void rewrite_report(int fd, const std::string& line) {
  [[maybe_unused]] auto written = ::pwrite(fd, line.data(), line.size(), 0);
}

void report_log_syncs(storage::GroupCommit* durable, const std::string& file) {
  if (!durable) return;
  const int fd = open_report(file);
  if (fd < 0) return;
  durable->on_sync([durable, fd] {
    rewrite_report(fd, fmt::format("{:>20}\n", storage::log_sync_count(*durable->store()).value_or(0)));
  });
}

// Holds an answer while the file exists (TestHooks::hold_answers_file).
std::function<void()> hold_answers(std::string file) {
  return [file = std::move(file)] {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return;
    const std::string held = file + ".held";
    if (const int fd = open_report(held); fd >= 0) ::close(fd);
    while (std::filesystem::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::filesystem::remove(held, ec);
  };
}

// One line: writes, then the microseconds they spent queued, at the primary,
// on carried blocks and waiting, each summed.
std::function<void(const RelayWriteTimes&)> report_relay_times(const std::string& file) {
  const int fd = open_report(file);
  if (fd < 0) return {};
  struct Sums {
    util::Mutex mu;
    std::uint64_t writes GUARDED_BY(mu) = 0;
    RelayWriteTimes total GUARDED_BY(mu);
  };
  return [fd, sums = std::make_shared<Sums>()](const RelayWriteTimes& times) {
    util::MutexLock lock(sums->mu);
    ++sums->writes;
    sums->total.queued += times.queued;
    sums->total.primary += times.primary;
    sums->total.blocks += times.blocks;
    sums->total.waited += times.waited;
    rewrite_report(fd, fmt::format("{:>20} {:>20} {:>20} {:>20} {:>20}\n", sums->writes, sums->total.queued.count(),
                                   sums->total.primary.count(), sums->total.blocks.count(),
                                   sums->total.waited.count()));
  };
}

// Holds running calls at their looks while the file exists (see
// TestHooks::call_hold_file).
std::function<bool(bool again)> hold_calls_while(const std::string& file) {
  return [file](bool again) {
    if (again) {
      if (::access(file.c_str(), F_OK) != 0) return false;
    } else {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return false;
      [[maybe_unused]] auto written = ::write(fd, "held\n", 5);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  };
}

void begin_process(ztypes::LogSink& log) {
  log.err(fmt::format("[STARTUP] process started pid={}", ::getpid()));
  zapi::http::raise_open_file_limit();
}

struct ChosenNetwork {
  config::NetworkKind kind;
  std::string text;  // as given, for the "[STARTUP] port=" line
};

// NETWORK when set (even empty) wins over the command line.
ChosenNetwork choose_network(const config::Args& args, ztypes::LogSink& log) {
  std::string network_text = config::env_text("NETWORK").value_or(args.network);
  auto kind = config::parse_network_text(network_text);
  if (!kind) fatal_startup(log, fmt::format("Invalid network: {}. Use 'mainnet' or 'testnet'.", network_text));
  return {*kind, std::move(network_text)};
}

// The defaults of the network, or the file alone.
config::Config load_configuration(const config::Args& args, config::NetworkKind kind, ztypes::LogSink& log) {
  if (!args.config) return config::default_config(kind == config::NetworkKind::Testnet, log);
  auto loaded = config::load_config_file(*args.config);
  if (!loaded) fatal_startup(log, fmt::format("Failed to load config from {}: {}", *args.config, loaded.error()));
  if (auto unread = config::unread_keys_line(*loaded, *args.config)) log.err(*unread);
  return std::move(*loaded);
}

// The promotional QR image draws the registration link, PUBLIC_URL and all,
// into one symbol: a base too long for any symbol is a setting to fix before
// the node serves, not an error answered to every scan.
void check_public_url(const node::NodeSettings& settings, ztypes::LogSink& log) {
  const std::string link = zapi::chain_api::promo_link(settings);
  if (!zapi::chain_api::promo_qr_svg(link))
    fatal_startup(log, fmt::format("PUBLIC_URL too long for the promotional QR code: the link would be {} bytes", link.size()));
}

struct HttpBinding {
  std::uint16_t port = 0;
  std::string address;  // "0.0.0.0:{port}"
  int listener = -1;
};

// Bound before any storage work, so early clients queue instead of being refused.
HttpBinding bind_http_port(const config::Config& config, const std::string& network_text, const TestHooks& hooks,
                           ztypes::LogSink& log) {
  std::uint16_t http_port = config::env_port("PORT").value_or(config.api_port);
  std::string bind_address = fmt::format("0.0.0.0:{}", http_port);
  log.err(fmt::format("[STARTUP] port={} network={}", http_port, network_text));
  auto listener = zapi::http::bind_listener("0.0.0.0", http_port);
  if (!listener) fatal_startup(log, fmt::format("FATAL: cannot bind to {}: {}", bind_address, listener.error()));
  log.err(fmt::format("[STARTUP] port {} bound — TCP accepting connections", http_port));
  if (hooks.serve_delay) std::this_thread::sleep_for(*hooks.serve_delay);
  return {http_port, std::move(bind_address), *listener};
}

// "" is the working directory, which exists.
void open_data_dir(const config::Config& config, ztypes::LogSink& log) {
  if (config.data_dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec && !std::filesystem::is_directory(config.data_dir))
    fatal_startup(log, fmt::format("Failed to create data directory {}: {}", config.data_dir, ec.message()));
}

// Before the node key, the store or the genesis lock is touched: a start on
// the other network stops with the directory as it found it.
void settle_network_of(const config::Config& config, const config::Args& args, config::NetworkKind kind,
                       ztypes::LogSink& log) {
  if (auto settled = settle_data_dir_network(config.data_dir.empty() ? "." : config.data_dir, kind, args.config, log);
      !settled.ok())
    fatal_startup(log, settled.error());
}

config::NodeIdentity load_node_identity(const config::Config& config, ztypes::LogSink& log) {
  auto identity = config::load_or_create_node_key(std::filesystem::path(config.data_dir), log);
  if (!identity) fatal_startup(log, identity.error());
  return std::move(*identity);
}

// Only an exact placeholder address becomes this node's own.
void adopt_placeholder_validator(config::Config& config, const config::NodeIdentity& identity) {
  if (config.validator_address && (*config.validator_address == config::kMainnetPlaceholderValidator ||
                                   *config.validator_address == config::kTestnetPlaceholderValidator))
    config.validator_address = identity.evm_address;
}

void print_banner(config::NetworkKind kind, const config::NodeIdentity& identity, const config::Config& config,
                  ztypes::LogSink& log) {
  log.out(kSeparator);
  log.out(fmt::format("🚀 Zanvo Network Chain — {}", config::display_text(kind)));
  log.out(fmt::format("   Chain ID: {}", config::chain_id_of(kind)));
  log.out(fmt::format("   Node ID:  {}", identity.node_id));
  log.out(fmt::format("   Data dir: {}", config.data_dir));
  log.out(kSeparator);
}

void print_genesis_line(ChainSeam& chain, ztypes::LogSink& log) {
  log.out(fmt::format("🌐 Genesis hash: {}", chain.genesis_hash()));
  log.out("   Tout nœud avec ce genesis est sur le même réseau");
}

void start_validator(const config::Config& config, std::shared_ptr<ChainSeam> chain, bool relay, const TestHooks& hooks,
                     NodeRuntime& runtime, ztypes::LogSink& log) {
  // A relay makes no block, whatever its configuration names: its validator
  // set is its primary's, as the primary's blocks give it.
  if (relay) {
    log.out(relay_mode_line(chain->block_count()));
    return;
  }
  if (!config.validator_address) {
    log.out("ℹ️  Pas de validateur configuré — production de blocs désactivée");
    return;
  }
  const std::string& validator = *config.validator_address;
  if (config.initial_stake) register_initial_stake(*chain, validator, *config.initial_stake, log);
  for (const auto& line : announcement_lines(config.block_time, validator)) log.out(line);
  BlockProductionArgs production;
  production.validator_address = validator;
  production.chain = std::move(chain);
  production.block_time = config.block_time;
  if (hooks.initial_wait) production.timings.initial_wait = *hooks.initial_wait;
  if (!hooks.initial_block_file.empty())
    production.hold_initial = [file = hooks.initial_block_file] { return !std::filesystem::exists(file); };
  start_block_production(runtime.io(), std::move(production));
}

// Lock-and-mint and burn-and-unlock take a proof only once the bridge's
// proof marker is set; before that they refuse every request.
bool bridge_minting_set_up(const node::AppState& state) {
  return state.bridge && state.bridge->with([](const zbridge::BridgeState& bridge) {
    return !bridge.settings.proof_marker.empty();
  });
}

// The application state's router on the early listener.
void serve_application(const HttpBinding& http, HttpSeam& seam, bool bridge_minting, ztypes::LogSink& log) {
  log.err("[STARTUP] router built, handing listener to full server...");
  log.err(fmt::format("[STARTUP] serving on {}", http.address));
  log.out(fmt::format("🌍 API server:  http://{}", http.address));
  log.out(fmt::format("📡 JSON-RPC:   http://{}/jsonrpc", http.address));
  log.out(fmt::format("📖 Swagger UI: http://{}/swagger-ui", http.address));
  if (bridge_minting) log.out("🌉 Bridge:     JSON-RPC bridge_lock_and_mint/burn_and_unlock ✅ ACTIVE");
  seam.serve_http(http.listener);
  log.err(fmt::format("[STARTUP] HTTP server spawned — port {} accepting connections", http.port));
}

// Start-up's HTTP catch-up: the sync task on its own thread, since every
// request it makes waits on the network. Nothing else of the peer layer.
// What start-up hands the catch-up of a relay: its primaries, the wake-up
// its passed-on writes ring, and the signal its waiting answers listen to.
struct RelayLinks {
  std::vector<std::string> primaries;
  std::shared_ptr<http_sync::SyncWake> wake = std::make_shared<http_sync::SyncWake>();
  std::shared_ptr<http_sync::BlockArrivals> arrivals = std::make_shared<http_sync::BlockArrivals>();
  std::shared_ptr<http_sync::CarriedBlocks> carried = std::make_shared<http_sync::CarriedBlocks>();
  std::shared_ptr<http_sync::PrimaryStandings> standings;  // where each primary stands against this chain
};

class HttpSyncLayer final : public PeerLayer {
 public:
  HttpSyncLayer(std::shared_ptr<node::AppState> state, std::shared_ptr<node::ChainRecord> chain, std::string data_dir,
                RelayLinks relay)
      : state_(std::move(state)),
        chain_(std::move(chain)),
        data_dir_(std::move(data_dir)),
        relay_(std::move(relay)),
        rest_(make_null_peer_layer()) {}
  void start_upnp(std::uint16_t http, std::uint16_t p2p, std::uint16_t https, bool bound) override {
    rest_->start_upnp(http, p2p, https, bound);
  }
  ztypes::Status connect_to_peer(const std::string& address) override { return rest_->connect_to_peer(address); }
  void set_local_height(std::uint64_t height) override { rest_->set_local_height(height); }
  void start_bootstrap(std::uint16_t p2p_port) override { rest_->start_bootstrap(p2p_port); }
  void start_http_sync(std::vector<std::string> peers) override {
    if (!state_ || !chain_ || task_.joinable()) return;
    http_sync::SyncTaskSettings settings;
    settings.peers = std::move(peers);
    settings.chain = chain_;
    settings.interval_seconds = 5;
    settings.data_dir = data_dir_;
    settings.chain_id = state_->chain_id;
    settings.log = state_->node.log.get();
    settings.clock = state_->node.clock.get();
    settings.wake = relay_.wake;
    settings.primaries = relay_.primaries;
    settings.arrivals = relay_.arrivals;
    settings.carried = relay_.primaries.empty() ? nullptr : relay_.carried;
    settings.standings = relay_.standings;
    settings.signatures = state_->network->with([](const znet::Network& n) { return n.signatures; });
    task_ = http_sync::start_http_sync_task(std::move(settings));
  }

 private:
  std::shared_ptr<node::AppState> state_;
  std::shared_ptr<node::ChainRecord> chain_;  // catch-up's appends
  std::string data_dir_;
  RelayLinks relay_;
  std::shared_ptr<PeerLayer> rest_;
  std::jthread task_;  // last: stopped and joined first
};

// The peer layer owns what it starts (catch-up, UPnP, the peer service):
// start-up keeps it for the life of the node.
std::shared_ptr<PeerLayer> reach_out_to_peers(const config::Config& config, const NodeJoin& join,
                                              config::NetworkKind network_kind, const HttpBinding& http,
                                              const HttpsOutcome& https, std::shared_ptr<node::AppState> state,
                                              std::shared_ptr<node::ChainRecord> chain,
                                              std::shared_ptr<util::Shared<znet::Network>> network,
                                              std::shared_ptr<storage::GroupCommit> durable, RelayLinks relay,
                                              const TestHooks& hooks, ztypes::LogSink& log) {
  ReachOutInputs reach;
  reach.config = &config;
  reach.join = join;
  reach.network = network_kind;
  if (!hooks.lan_probe.empty()) reach.lan_probe = hooks.lan_probe;
  reach.http_port = http.port;
  reach.https_port = https.port;
  reach.cert_flag = https.cert_flag;
  reach.https_bound = https.bound;
  auto sync = std::make_shared<HttpSyncLayer>(state, std::move(chain), config.data_dir.empty() ? "." : config.data_dir, std::move(relay));
  auto peers = make_p2p_peer_layer(std::move(state), std::move(network), std::move(durable), std::move(sync));
  peer_reach_out(reach, *peers, log);
  return peers;
}

// A relay passes its writes to its primary and makes no block of its own;
// its catch-up follows the primary, told of the primary's tip by each answer
// to a passed-on write, and its peers' blocks only tell it to look.
RelayLinks become_relay(const std::vector<std::string>& primaries, node::AppState* state,
                        std::shared_ptr<node::ChainRecord> chain, util::Shared<znet::Network>& network,
                        const std::string& data_dir, ztypes::LogSink& log, const TestHooks& hooks) {
  RelayLinks links;
  if (primaries.empty() || !state || !chain) return links;
  // A branch from a block held before this start is the data folder's own.
  const std::uint64_t held = chain->with([](const zchain::Blockchain& c) { return c.height; });
  links.primaries = primaries;
  std::string names;
  for (const auto& url : primaries) names += (names.empty() ? "" : ", ") + http_sync::printable_url(url);
  log.out(fmt::format("🔁 Relais : les écritures sont transmises au nœud primaire ({})", names));
  RelaySettings settings;
  settings.primaries = primaries;
  settings.chain = std::move(chain);
  settings.sync_now = [wake = links.wake] { wake->notify(); };
  settings.primary_tip = [wake = links.wake](const std::string& url, std::uint64_t index) { wake->notify_tip(url, index); };
  links.standings = std::make_shared<http_sync::PrimaryStandings>(&log, data_dir, held);
  links.carried = std::make_shared<http_sync::CarriedBlocks>(links.standings);
  settings.carried = links.carried;
  settings.arrivals = links.arrivals;
  settings.standings = links.standings;
  settings.signatures = state->network->with([](const znet::Network& n) { return n.signatures; });
  settings.answer_at_once = hooks.relay_answers_at_once;
  if (hooks.relay_block_wait) settings.block_wait = *hooks.relay_block_wait;
  if (!hooks.relay_times_file.empty()) settings.on_write = report_relay_times(hooks.relay_times_file);
  state->relay = make_write_relay(std::move(settings));
  network.with([&](znet::Network& net) { znet::follow_primary_only(net, [wake = links.wake] { wake->notify(); }); });
  return links;
}

// A node without a validator of its own that passes no write on refuses
// writes while it follows a network over TCP: from the start when it names
// TCP seeds or its chain holds a producer's blocks (a follower restarted,
// which its producer may tell nothing new for a long while), else from the
// first block it takes from a TCP peer.
void guard_tcp_follower(NodeJoin& join, node::AppState& state, util::Shared<znet::Network>& network) {
  if (join.tcp_follow == TcpFollow::No) return;
  if (join.tcp_follow == TcpFollow::OnceTaken &&
      state.chain->with([](const zchain::Blockchain& c) { return zchain::newest_made_block(c) != nullptr; }))
    join.tcp_follow = TcpFollow::Chain;
  auto gate = std::make_shared<TcpFollowerGate>(join.tcp_follow != TcpFollow::OnceTaken, state.node.log);
  state.relay = gate;
  if (join.tcp_follow == TcpFollow::OnceTaken)
    network.with([&](znet::Network& net) { net.peer_block_taken = [gate] { gate->follow(); }; });
}

// Once the chain is open: buffers of 256 KiB and more (the store's table
// blocks and compaction output) are mapped and unmapped on their own, and
// free space past 1 MiB at a heap's top goes back to the system. Left to
// adjust itself, the allocator raises both bounds after the first such buffer
// is freed, and the store's passing buffers then stay resident as free heap
// space that grows with history. The opening keeps the allocator's own
// bounds: it frees much, and giving it back only to take it again slows it.
void bound_allocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

// Free pages inside the allocator's heaps (not at their tops) stay resident
// until handed back: every thread's heap fills with such holes as the
// store's and the requests' buffers come and go, and resident memory then
// creeps up with the writes made. Handed back every few seconds, on the
// node's own loop.
class AllocatorTrim final : public std::enable_shared_from_this<AllocatorTrim> {
 public:
  explicit AllocatorTrim(boost::asio::io_context& io) : timer_(io) {}
  void arm() {
    timer_.expires_after(std::chrono::seconds(5));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error) return;
#ifdef __GLIBC__
      malloc_trim(0);
#endif
      self->arm();
    });
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

void node_startup(int argc, char** argv, NodeRuntime& runtime) {
  // What the node reads of its surroundings, read once; every part gets it from here.
  node::NodeSettings settings = node::node_settings_from_env();
  ztypes::LogSink& log = *settings.log;

  http_client::init_http_library();
  install_panic_hook();
  const TestHooks hooks = read_test_hooks();
  if (hooks.clock_ahead) settings.clock = std::make_shared<ClockAhead>(settings.clock, *hooks.clock_ahead);
  begin_process(log);

  config::Args args = config::parse_args(argc, argv);
  const ChosenNetwork network = choose_network(args, log);
  config::Config config = load_configuration(args, network.kind, log);
  check_public_url(settings, log);
  const HttpBinding http = bind_http_port(config, network.text, hooks, log);
  // The node's one role, from all its settings, before anything is written.
  NodeJoin join = decide_role(config, args.peers, http.port);
  if (!join.conflict.empty()) fatal_startup(log, join.conflict);
  settings.relay = join.relay;
  open_data_dir(config, log);
  settle_network_of(config, args, network.kind, log);
  const config::NodeIdentity identity = load_node_identity(config, log);
  adopt_placeholder_validator(config, identity);

  print_banner(network.kind, identity, config, log);
  log.err("[STARTUP] init consensus...");
  if (hooks.panic == "startup") z_panic("test: fatal error on the start-up sequence");

  storage::RocksOptions store_options;
  store_options.count_log_syncs = !hooks.log_syncs_file.empty();
  if (hooks.store_buffer_kib) store_options.write_buffer_bytes = *hooks.store_buffer_kib << 10;
  store_options.settle_background_work = hooks.store_settles;
  if (!hooks.fail_sync_file.empty())
    store_options.sync_fault = [file = hooks.fail_sync_file]() -> std::optional<std::string> {
      if (::unlink(file.c_str()) != 0) return std::nullopt;
      return "IO error: injected sync failure";
    };
  auto chain_side = open_chain_side(config, config::chain_id_of(network.kind), settings, store_options,
                                    hooks.block_window.value_or(zchain::kBlockWindow), hooks.held_slots);
  if (!chain_side) fatal_startup(log, chain_side.error());
  std::shared_ptr<ChainSeam> chain = *chain_side;
  if (!hooks.log_syncs_file.empty()) report_log_syncs(chain->group_commit().get(), hooks.log_syncs_file);
  if (hooks.call_time_limit || !hooks.call_hold_file.empty()) {
    zapi::CallLimits limits = chain->app_state()->rpc->calls.limits();
    if (hooks.call_time_limit) limits.time_limit = *hooks.call_time_limit;
    if (!hooks.call_hold_file.empty()) limits.at_stop_check = hold_calls_while(hooks.call_hold_file);
    chain->app_state()->rpc->calls.set_limits(limits);
  }
  if (!hooks.hold_answers_file.empty()) chain->app_state()->rpc->before_shaping = hold_answers(hooks.hold_answers_file);
  print_genesis_line(*chain, log);
  RelayLinks relay = become_relay(join.primaries, chain->app_state().get(), chain->chain_record(), *chain->network(),
                                  config.data_dir.empty() ? "." : config.data_dir, log, hooks);
  guard_tcp_follower(join, *chain->app_state(), *chain->network());
  start_validator(config, chain, join.relay, hooks, runtime, log);

  bound_allocator();
  std::make_shared<AllocatorTrim>(runtime.io())->arm();
  HttpSeam seam = make_http_seam(runtime, chain->app_state());
  serve_application(http, seam, bridge_minting_set_up(*chain->app_state()), log);
  HttpsOutcome https = https_setup(https_settings_from_env(), seam.start_https, log);
  const auto peers = reach_out_to_peers(config, join, network.kind, http, https, chain->app_state(), chain->chain_record(),
                                        chain->network(), chain->group_commit(), std::move(relay), hooks, log);
  // A queued wallet transaction whose turn came just before a stop is sealed now, announced like any other.
  if (node::seals_writes(chain->app_state()->relay.get())) node::seal_due_queued(*chain->app_state());

  if (hooks.panic == "task")
    boost::asio::post(runtime.io(), [] { run_reported([] { z_panic("test: fatal error in a task"); }); });

  std::promise<void> never;
  never.get_future().wait();
  exit_process(0);  // not reached
}

}  // namespace znode
