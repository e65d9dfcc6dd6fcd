# halden_qml_files_at_module_root(<qml files...>)
# The views live in qml/ but are loaded as qrc:/<URI>/<name>.qml: each file is aliased to its
# bare name inside the module's resources.
function(halden_qml_files_at_module_root)
  foreach(qml IN LISTS ARGN)
    get_filename_component(alias ${qml} NAME)
    set_source_files_properties(${qml} PROPERTIES QT_RESOURCE_ALIAS ${alias})
  endforeach()
endfunction()
