// Holds a mutex, so it can be neither copied nor moved.
struct Guarded { std::mutex mu; };
