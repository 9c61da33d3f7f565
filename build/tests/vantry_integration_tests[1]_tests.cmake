set(  vantry_integration_tests_TESTS)
