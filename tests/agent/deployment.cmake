# Deployment and undeployment with files from the local cloud service.
if(TARGET kvt_agent AND TARGET localcloud AND TARGET QuellisExt)
  kvt_test(agent_PackageDeployment LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/PackageDeployment_e2e.cpp
    LIBS kvt_agent QuellisExt Poco::Crypto)
  add_dependencies(agent_PackageDeployment localcloud)
  target_compile_definitions(agent_PackageDeployment PRIVATE LOCALCLOUD_BIN="$<TARGET_FILE:localcloud>")
endif()
