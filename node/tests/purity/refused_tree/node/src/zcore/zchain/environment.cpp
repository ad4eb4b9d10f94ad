// Returns 1 when NETWORK is set, even to nothing, else 0.
int network() { return std::getenv("NETWORK") != nullptr; }
