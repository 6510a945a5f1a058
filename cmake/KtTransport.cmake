# kt_transport(FOLDER CLASS PROGRAMS): builds the transport in FOLDER, whose library is
# kt_FOLDER and whose CLASS is declared in FOLDER/FOLDERtransport.h, and registers it with the
# programs that offer it ("CommandLine | Dialog"; see app/shared/transports.h). The registrations
# become app/shared's registeredtransports.h, in the order of these lines; its tests, if
# tests/FOLDER exists, join the suite.
function(kt_transport folder class programs)
    add_subdirectory(${folder})
    set_property(GLOBAL APPEND PROPERTY KT_TRANSPORT_FOLDERS ${folder})
    set_property(GLOBAL APPEND_STRING PROPERTY KT_TRANSPORT_INCLUDES "#include \"${folder}/${folder}transport.h\"\n")
    set_property(GLOBAL APPEND_STRING PROPERTY KT_TRANSPORT_ROWS "    {${class}::kind, ${programs}},\n")
endfunction()
