// The production lines' scripted port, compiled into this component's tests.
#include "orchestrator/wyk_production/fake_port_test_util.cpp"
