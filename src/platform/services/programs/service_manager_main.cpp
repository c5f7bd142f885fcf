// The service manager's program: started on demand by the first administrator that needs it.
#include "platform/services/manager/manager.h"

int main() { return qm::platform::RunServiceManager(); }
