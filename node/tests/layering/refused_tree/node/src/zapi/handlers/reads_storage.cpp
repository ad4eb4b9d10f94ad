// The durability hold reached through storage instead of its port.
#include "storage/group_commit.hpp"
