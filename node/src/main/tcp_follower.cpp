#include "main/tcp_follower.hpp"

#include "main/write_relay.hpp"

namespace znode {

std::string tcp_follower_refusal_text() {
  return "Write not applied: this node has no validator of its own and follows a network over TCP, so it seals no "
         "write; set PRIMARY_NODE_URL (or --peers) to the primary node's HTTP address for it to pass writes on, or "
         "send them to the primary";
}

void TcpFollowerGate::forward(zapi::http::Request request, zapi::http::Send send) {
  send(write_refusal(request, 503, tcp_follower_refusal_text()));
}

void TcpFollowerGate::follow() {
  if (following_.exchange(true, std::memory_order_acq_rel) || !log_) return;
  log_->out("🔗 Bloc d'un peer TCP pris : sans validateur, ce nœud suit désormais ce réseau et ne scelle plus aucune "
            "écriture");
  log_->out(kFollowerRemedyLine);
}

}  // namespace znode
