# Tests of the options dialog, on Qt's offscreen platform: no display needed.
# Included from tests/ui/CMakeLists.txt.
if(TARGET btrcheck_options_dialog)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(options_dialog_test ${CMAKE_CURRENT_LIST_DIR}/options_dialog_test.cc)
  set_target_properties(options_dialog_test PROPERTIES
    AUTOMOC ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(options_dialog_test PRIVATE btrcheck_options_dialog Qt6::Test)
  add_test(NAME options_dialog_test COMMAND options_dialog_test)
  set_tests_properties(options_dialog_test PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
