// Test fixture: a private registration store with the bridge registered in
// it, and an initialised thread.
#pragma once

#include "comruntime/ComRuntime.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class ComModule : public ::testing::Test {
protected:
    using EntryFn = Com::HRESULT (*)();

    void SetUp() override {
        char tmpl[] = "/tmp/sorn-comtest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Must precede registration, so that the store written is the one in the temporary
        // directory.
        setenv(Com::kStorePathSetting, (m_dir + "/store").c_str(), 1);
        m_module = dlopen(SORN_COM_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << dlerror();
        ASSERT_EQ(Call("DllRegisterServer"), Com::S_OK);
        ASSERT_EQ(Com::CoInitialize(nullptr), Com::S_OK);
    }
    // Undoes SetUp in reverse where order matters: the runtime shuts down while the module is
    // still loaded, and the store's directory goes last.
    void TearDown() override {
        Com::CoUninitialize();
        if (m_module) dlclose(m_module);
        unsetenv(Com::kStorePathSetting);
        std::filesystem::remove_all(m_dir);
    }
    // Finds the export by name, since RTLD_LOCAL keeps the module's symbols out of global lookup.
    // A missing export gives E_FAIL, like a failed call.
    Com::HRESULT Call(const char* name) {
        auto fn = reinterpret_cast<EntryFn>(dlsym(m_module, name));
        return fn ? fn() : Com::E_FAIL;
    }

    std::string m_dir;
    void* m_module = nullptr;
};
