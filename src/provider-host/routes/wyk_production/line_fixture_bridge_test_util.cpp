// The production lines' line fixture, compiled into this component's tests.
#include "orchestrator/wyk_production/line_fixture_test_util.cpp"
