// Copied into search-path folders by the loading tests.
extern "C" int mirvane_probe_answer() { return 42; }
