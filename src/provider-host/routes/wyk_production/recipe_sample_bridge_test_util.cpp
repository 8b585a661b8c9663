// The recipe samples of the orchestrator's recipe tests, compiled into this component's tests.
#include "orchestrator/wyk_recipe/recipe_test_util.cpp"
