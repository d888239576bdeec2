# The managed assembly of the .NET binding, Nodra.Net.dll, built from bindings/dotnet/src/ with
# Mono's mcs for .NET Framework 4.x (AnyCPU), with its XML documentation. Its name is not
# Nodra.dll: Windows does not tell Nodra.dll from nodra.dll, and both sit in one folder beside
# the program. The Windows zips carry it in bin/; the NuGet package takes it from there.
find_program(NODRA_MCS mcs REQUIRED)
set(NODRA_ASSEMBLY ${PROJECT_BINARY_DIR}/dotnet/Nodra.Net.dll)
set(NODRA_ASSEMBLY_DOC ${PROJECT_BINARY_DIR}/dotnet/Nodra.Net.xml)
set(NODRA_ASSEMBLY_INFO ${PROJECT_BINARY_DIR}/dotnet/AssemblyInfo.cs)
file(GLOB NODRA_BINDING_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bindings/dotnet/src/*.cs)
file(WRITE ${NODRA_ASSEMBLY_INFO}.in
  "[assembly: System.Reflection.AssemblyVersion(\"@PROJECT_VERSION@.0\")]\n"
  "[assembly: System.Reflection.AssemblyTitle(\"nodra for .NET\")]\n")
configure_file(${NODRA_ASSEMBLY_INFO}.in ${NODRA_ASSEMBLY_INFO} @ONLY)
add_custom_command(OUTPUT ${NODRA_ASSEMBLY} ${NODRA_ASSEMBLY_DOC}
  # CS1591: members without a doc comment; the rest of the warnings fail the build.
  COMMAND ${NODRA_MCS} -nologo -warnaserror -nowarn:1591 -target:library -out:${NODRA_ASSEMBLY}
    -doc:${NODRA_ASSEMBLY_DOC} -r:System.dll -r:System.Core.dll ${NODRA_BINDING_SOURCES}
    ${NODRA_ASSEMBLY_INFO}
  DEPENDS ${NODRA_BINDING_SOURCES} ${NODRA_ASSEMBLY_INFO} VERBATIM)
add_custom_target(nodra_dotnet_assembly ALL DEPENDS ${NODRA_ASSEMBLY})
install(FILES ${NODRA_ASSEMBLY} ${NODRA_ASSEMBLY_DOC} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
