// The service manager as a program of its own, for the tests of the manager itself (the product
// runs it as a role of the one program, -service-manager).
#include "platform/services/manager/manager.h"

int main() { return qm::platform::RunServiceManager(); }
