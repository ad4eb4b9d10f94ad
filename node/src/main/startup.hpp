#pragma once
// The node's start-up sequence: command line, network, configuration, the
// early HTTP listener, data directory, node key, banner, chain, validator and
// block production, HTTP serving, HTTPS, peer reach-out; then it waits for ever.

namespace znode {

class NodeRuntime;

/// Runs the sequence on the calling (main) thread. Never returns: fatal
/// start-up errors end the process with exit code 1 after their line.
[[noreturn]] void node_startup(int argc, char** argv, NodeRuntime& runtime);

}  // namespace znode
