# The engine program's own parts (included from this folder's CMakeLists.txt):
# the COM link, and the tests that go with them.
add_library(Sorn_EngineLink STATIC ${CMAKE_CURRENT_LIST_DIR}/ComLink.cpp)
sorn_warnings(Sorn_EngineLink)
target_link_libraries(Sorn_EngineLink PUBLIC Sorn_ComRuntime Threads::Threads)

if(SORN_BUILD_TESTS)
  sorn_test(EngineLinkTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ComLinkTest.cpp LIBS Sorn_EngineLink LABELS threads)
  target_compile_definitions(EngineLinkTest PRIVATE SORN_COM_MODULE="$<TARGET_FILE:Sorn_InterfacesCOM>")
  add_dependencies(EngineLinkTest Sorn_InterfacesCOM)
endif()

add_library(Sorn_EngineProgram STATIC ${CMAKE_CURRENT_LIST_DIR}/CommandLine.cpp)
sorn_warnings(Sorn_EngineProgram)
target_link_libraries(Sorn_EngineProgram PUBLIC Sorn_EngineLink Sorn_Platform)
if(SORN_BUILD_TESTS)
  sorn_test(EngineProgramTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandLineTest.cpp LIBS Sorn_EngineProgram)
endif()

add_library(Sorn_EngineQueue STATIC ${CMAKE_CURRENT_LIST_DIR}/ParseWorkQueue.cpp)
sorn_warnings(Sorn_EngineQueue)
target_link_libraries(Sorn_EngineQueue PUBLIC Sorn_EngineScript Sorn_EngineRuntime Sorn_Platform)
if(SORN_BUILD_TESTS)
  sorn_test(ParseWorkQueueTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ParseWorkQueueTest.cpp LIBS Sorn_EngineQueue
            LABELS threads)
endif()

target_sources(Sorn_EngineQueue PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ConnectionMgr.cpp)
target_link_libraries(Sorn_EngineQueue PUBLIC Sorn_EngineProgram)
if(SORN_BUILD_TESTS)
  sorn_test(ConnectionMgrTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConnectionMgrTest.cpp LIBS Sorn_EngineQueue
            LABELS threads)
endif()

target_sources(Sorn_EngineProgram PRIVATE ${CMAKE_CURRENT_LIST_DIR}/EngineService.cpp)
target_link_libraries(Sorn_EngineProgram PUBLIC Sorn_ServiceHost)
if(SORN_BUILD_TESTS)
  sorn_test(EngineServiceTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineServiceTest.cpp LIBS Sorn_EngineProgram
            LABELS threads)
endif()

# The engine program: the "Sorn Engine" service.
add_library(Sorn_EngineCallbacks STATIC ${CMAKE_CURRENT_LIST_DIR}/Callbacks.cpp)
sorn_warnings(Sorn_EngineCallbacks)
target_link_libraries(Sorn_EngineCallbacks PUBLIC Sorn_EngineQueue Sorn_EngineCore)

add_executable(Sorn_Engine ${CMAKE_CURRENT_LIST_DIR}/EngineMain.cpp)
sorn_warnings(Sorn_Engine)
target_link_libraries(Sorn_Engine PRIVATE Sorn_EngineCallbacks Sorn_EngineProgram Sorn_General)

if(SORN_BUILD_TESTS)
  # An application or a device driver in a process of its own.
  add_executable(EngineProcessTestHelper ${CMAKE_CURRENT_LIST_DIR}/EngineProcessTestHelper.cpp)
  sorn_warnings(EngineProcessTestHelper)
  target_link_libraries(EngineProcessTestHelper PRIVATE Sorn_Interfaces Sorn_EngineCoreTesting)

  # The engine program between real processes.
  sorn_test(EngineProcessTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineProcessTest.cpp LIBS Sorn_ComRuntime
            LABELS threads)
  add_dependencies(EngineProcessTest Sorn_Engine EngineProcessTestHelper IPCServerTestHelper Sorn_InterfacesCOM)
  target_compile_definitions(EngineProcessTest PRIVATE
    SORN_ENGINE_PROGRAM="$<TARGET_FILE:Sorn_Engine>"
    SORN_ENGINE_HELPER="$<TARGET_FILE:EngineProcessTestHelper>"
    SORN_ROUTER_HELPER="$<TARGET_FILE:IPCServerTestHelper>"
    SORN_COM_MODULE="$<TARGET_FILE:Sorn_InterfacesCOM>")
endif()
if(SORN_BUILD_TESTS)
  sorn_test(EngineCallbacksTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/CallbacksTest.cpp LIBS Sorn_EngineCallbacks)
endif()
