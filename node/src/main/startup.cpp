#include "main/startup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "config/args.hpp"
#include "config/config.hpp"
#include "config/env.hpp"
#include "config/network.hpp"
#include "config/node_key.hpp"
#include "main/block_production.hpp"
#include "main/chain_seam.hpp"
#include "main/http_seam.hpp"
#include "main/https_setup.hpp"
#include "main/panic.hpp"
#include "main/reach_out.hpp"
#include "main/runtime.hpp"
#include "zapi/http/server.hpp"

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
  // "startup" raises a fatal internal error on the start-up sequence after the
  // banner; "task" raises one in a detached task once the node serves, to show
  // that only that task ends.
  std::string panic;
};

#ifdef ZANVO_TEST_HOOKS
std::optional<std::chrono::milliseconds> test_millis(const char* name) {
  auto text = zconfig::env_text(name);
  if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::chrono::milliseconds(std::stoul(*text));
}

TestHooks read_test_hooks() {
  return {test_millis("ZANVO_TEST_SERVE_DELAY_MS"), test_millis("ZANVO_TEST_INITIAL_WAIT_MS"),
          zconfig::env_text("ZANVO_TEST_PANIC").value_or("")};
}
#else
TestHooks read_test_hooks() { return {}; }
#endif

}  // namespace

void node_startup(int argc, char** argv, NodeRuntime& runtime) {
  ztypes::LogSink& log = ztypes::console_sink();

  // 1.
  install_panic_hook();
  const TestHooks hooks = read_test_hooks();
  log.err(fmt::format("[STARTUP] process started pid={}", ::getpid()));
  zhttp::raise_open_file_limit();

  // 2-3. Command line, then the network: NETWORK when set (even empty) wins.
  zconfig::Args args = zconfig::parse_args(argc, argv);
  std::string network_text = zconfig::env_text("NETWORK").value_or(args.network);
  auto kind = zconfig::parse_network_text(network_text);
  if (!kind) fatal_startup(log, fmt::format("Invalid network: {}. Use 'mainnet' or 'testnet'.", network_text));
  zconfig::set_network_kind(*kind);

  // 4. Configuration: the defaults of the network, or the file alone.
  zconfig::Config config;
  if (!args.config) {
    config = zconfig::default_config(*kind == zconfig::NetworkKind::Testnet, log);
  } else {
    auto loaded = zconfig::load_config_file(*args.config);
    if (!loaded) fatal_startup(log, fmt::format("Failed to load config from {}: {}", *args.config, loaded.error()));
    config = std::move(*loaded);
  }

  // 5-6. Bind the HTTP port before any storage work; early clients queue.
  std::uint16_t http_port = zconfig::env_port("PORT").value_or(config.api_port);
  std::string bind_address = fmt::format("0.0.0.0:{}", http_port);
  log.err(fmt::format("[STARTUP] port={} network={}", http_port, network_text));
  auto listener = zhttp::bind_listener("0.0.0.0", http_port);
  if (!listener) fatal_startup(log, fmt::format("FATAL: cannot bind to {}: {}", bind_address, listener.error()));
  log.err(fmt::format("[STARTUP] port {} bound — TCP accepting connections", http_port));
  if (hooks.serve_delay) std::this_thread::sleep_for(*hooks.serve_delay);

  // 7. Data directory ("" is the working directory).
  if (!config.data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.data_dir, ec);
    if (ec && !std::filesystem::is_directory(config.data_dir))
      fatal_startup(log, fmt::format("Failed to create data directory {}: {}", config.data_dir, ec.message()));
  }

  // 8. Node key.
  auto identity = zconfig::load_or_create_node_key(std::filesystem::path(config.data_dir), log);
  if (!identity) fatal_startup(log, identity.error());

  // 9. A placeholder validator address becomes this node's own.
  if (config.validator_address && (*config.validator_address == zconfig::kMainnetPlaceholderValidator ||
                                   *config.validator_address == zconfig::kTestnetPlaceholderValidator))
    config.validator_address = identity->evm_address;

  // 10. Banner.
  log.out(kSeparator);
  log.out(fmt::format("🚀 Zanvo Network Chain — {}", zconfig::display_text(*kind)));
  log.out(fmt::format("   Chain ID: {}", zconfig::chain_id()));
  log.out(fmt::format("   Node ID:  {}", identity->node_id));
  log.out(fmt::format("   Data dir: {}", config.data_dir));
  log.out(kSeparator);
  log.err("[STARTUP] init consensus...");
  if (hooks.panic == "startup") z_panic("test: fatal error on the start-up sequence");

  // 11-14. Validator set, store, chain, peer layer, bridge, governance.
  auto chain_side = open_chain_side(config, log);
  if (!chain_side) fatal_startup(log, chain_side.error());
  std::shared_ptr<ChainSeam> chain = *chain_side;

  // 15. Genesis line.
  log.out(fmt::format("🌐 Genesis hash: {}", chain->genesis_hash()));
  log.out("   Tout nœud avec ce genesis est sur le même réseau");

  // 16. Validator and block production.
  if (!config.validator_address) {
    log.out("ℹ️  Pas de validateur configuré — production de blocs désactivée");
  } else {
    const std::string& validator = *config.validator_address;
    if (config.initial_stake) {
      auto stake = static_cast<ztypes::Amount>(*config.initial_stake) * ztypes::kUnitsPerCoin;
      auto registered = chain->register_validator(validator, stake);
      if (registered) {
        log.out(fmt::format("✅ Validator registered: {} (stake: {} ZANVO)", validator, *config.initial_stake));
      } else if (registered.error().find("already") == std::string::npos &&
                 registered.error().find("Validator cap") == std::string::npos) {
        log.err(fmt::format("Failed to register validator: {}", registered.error()));
      }
    }
    for (const auto& line : announcement_lines(config.block_time, validator)) log.out(line);
    BlockProductionArgs production;
    production.validator_address = validator;
    production.chain = chain;
    production.block_time = config.block_time;
    production.relay = relay_mode_from_env();
    if (hooks.initial_wait) {
      production.timings.initial_wait = *hooks.initial_wait;
      production.timings.relay_initial_wait = *hooks.initial_wait;
    }
    start_block_production(runtime.io(), std::move(production));
  }

  // 17-19. Application state, router, HTTP serving on the early listener.
  HttpSeam http = make_http_seam(runtime, chain->app_state());
  log.err("[STARTUP] router built, handing listener to full server...");
  log.err(fmt::format("[STARTUP] serving on {}", bind_address));
  log.out(fmt::format("🌍 API server:  http://{}", bind_address));
  log.out(fmt::format("📡 JSON-RPC:   http://{}/jsonrpc", bind_address));
  log.out(fmt::format("📖 Swagger UI: http://{}/swagger-ui", bind_address));
  log.out("🌉 Bridge:     JSON-RPC bridge_lock_and_mint/burn_and_unlock ✅ ACTIVE");
  http.serve_http(*listener);
  log.err(fmt::format("[STARTUP] HTTP server spawned — port {} accepting connections", http_port));

  // 20. HTTPS.
  HttpsOutcome https = https_setup(https_settings_from_env(), http.start_https, log);

  // 21. Peer reach-out and the ready report; then wait for ever.
  ReachOutInputs reach;
  reach.config = &config;
  reach.peers_arg = args.peers;
  reach.http_port = http_port;
  reach.https_port = https.port;
  reach.cert_flag = https.cert_flag;
  reach.https_bound = https.bound;
  auto peers = make_null_peer_layer();
  peer_reach_out(reach, *peers, log);

  if (hooks.panic == "task")
    boost::asio::post(runtime.io(), [] { run_reported([] { z_panic("test: fatal error in a task"); }); });

  std::promise<void> never;
  never.get_future().wait();
  exit_process(0);  // not reached
}

}  // namespace znode
