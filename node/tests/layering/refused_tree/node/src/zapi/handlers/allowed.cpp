// Prose and code that must pass: a commented-out include, outer headers,
// the core, its own module and those its row allows.
// #include "storage/group_commit.hpp"
#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include "ztypes/hex.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zapi/router.hpp"
#include "zapi/http/message.hpp"
#include "config/shared.hpp"
#include "znet/network.hpp"
