// Prose may name what the code must not do: the chain id is no longer read
// with getenv("NETWORK"), nothing goes to std::cout, and #include <thread>
// stays out. A trailing comment is prose too. // getrandom(buf, 32, 0)
/* A block comment:
 * fopen("genesis.lock") and std::mutex are for the edge.
 */
#include <cstdint>
#include <string>
#include "ztypes/result.hpp"
#include "zcore/kv_store.hpp"

int file_system(int my_getenv_cache) { return my_getenv_cache; }  // std::cerr
std::string stdout_name = "to stdout_file";
