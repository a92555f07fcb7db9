# One queue test program (included by tests/msgqueue, tests/msgput, tests/msgget, tests/msgformat):
# every .cpp of the calling folder, linked with the given libraries and the queue test helpers.
# The broker cases ("/Broker") need the ActiveMQ broker of the queue_broker fixture
# (tests/msgqueue); the store's cases never do.
set(QEL_QUEUE_BROKER_DIR ${CMAKE_BINARY_DIR}/tests/msgqueue/broker)
if(NOT TARGET qel_queue_test_support)
  add_library(qel_queue_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/msgqueue/queue_rewrite.cpp)
  target_include_directories(qel_queue_test_support PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(qel_queue_test_support PUBLIC qel_test_support)
endif()

function(qel_queue_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/queue_rewrite\\.cpp$")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE -Wl,--start-group ${T_LIBS} qel_common -Wl,--end-group
                        qel_queue_test_support qel_test_support GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  add_dependencies(${name} deliverables)
  # The round trips run qelhost and the sample library tool.
  target_compile_definitions(${name} PRIVATE QELHOST_PATH="$<TARGET_FILE:qelhost>")
  add_dependencies(${name} qelhost sample_library)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*/Broker"
                       PROPERTIES ENVIRONMENT "QEL_MODULE_PATH=${QEL_MODULE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*/Broker"
                       PROPERTIES FIXTURES_REQUIRED queue_broker
                       ENVIRONMENT "QEL_MODULE_PATH=${QEL_MODULE_DIR};QEL_TEST_BROKER_ENV=${QEL_QUEUE_BROKER_DIR}/broker.env")
endfunction()
