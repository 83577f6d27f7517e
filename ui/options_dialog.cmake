# The options dialog, a static library of its own so that the window and its tests share it.
# Included from ui/CMakeLists.txt once Qt6 Widgets is found, with AUTOMOC and AUTOUIC on.
add_library(btrcheck_options_dialog STATIC
  ${CMAKE_CURRENT_LIST_DIR}/options_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/options_dialog.cc
  ${CMAKE_CURRENT_LIST_DIR}/options_dialog.ui)
target_include_directories(btrcheck_options_dialog PUBLIC ${PROJECT_SOURCE_DIR})
# The generated form header is ui_options_dialog.h, beside the form.
set_target_properties(btrcheck_options_dialog PROPERTIES
  AUTOUIC ON AUTOMOC ON
  AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(btrcheck_options_dialog PUBLIC Qt6::Widgets btrcheck_engine)
