// fwsetup: sets up the firewall rule that lets mirvane, installed in the same folder, accept
// connections from the local network. Exit status 0 when the rule was set, 1 otherwise.
#include "window/fwrule.h"

int main() { return mv::update_firewall() ? 0 : 1; }
