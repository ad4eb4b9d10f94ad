// Prints an integer to standard output, without a newline or flush.
void say(int x) { std::cout << x; }
