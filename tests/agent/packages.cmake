# Package library, retrieval and key trust against the local cloud service.
if(TARGET kvt_agent AND TARGET localcloud AND TARGET QuellisExt)
  kvt_test(agent_PackageService LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/PackageService_e2e.cpp
    LIBS kvt_agent QuellisExt Poco::Crypto)
  add_dependencies(agent_PackageService localcloud)
  target_compile_definitions(agent_PackageService PRIVATE LOCALCLOUD_BIN="$<TARGET_FILE:localcloud>")
endif()
