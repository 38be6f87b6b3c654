/*
 * Checks how the COM layer counts a thread's entries into the multithreaded apartment and what its
 * calls answer outside it. Lookups of an unregistered class serve as the probe:
 * REGDB_E_CLASSNOTREG means the thread is inside, CO_E_NOTINITIALIZED that it is not.
 */
#include "ComTestObjects.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace comtest;

TEST(Apartment, EntriesAreCountedPerThreadAndLeftOnce) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    std::thread other([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
        DWORD cookie = 0;
        // The null object is reported even though this thread has left, so the pointer check comes
        // before the apartment check.
        EXPECT_EQ(CoRegisterClassObject(UniqueClsid(), nullptr, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                  E_POINTER);
        void* out = nullptr;
        EXPECT_EQ(CoGetClassObject(UniqueClsid(), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out),
                  CO_E_NOTINITIALIZED);
    });
    other.join();

    // Two entries: the first leave keeps the thread inside.
    CoUninitialize();
    void* out = nullptr;
    EXPECT_EQ(CoGetClassObject(UniqueClsid(), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
    EXPECT_EQ(CoGetClassObject(UniqueClsid(), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out),
              CO_E_NOTINITIALIZED);
    TestFactory* factory = new TestFactory;
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(UniqueClsid(), factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoRevokeClassObject(1), CO_E_NOTINITIALIZED);
    // The count is still 1, so the refused registration kept no reference and the Release below
    // deletes the factory.
    EXPECT_EQ(factory->Count(), 1u);
    factory->Release();
    // A leave too many is harmless.
    CoUninitialize();
    // S_OK rather than S_FALSE shows that the thread counts as outside again and that the surplus
    // leave did not upset a new entry.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
}

TEST(Apartment, OnlyTheMultithreadedModelWithoutReservedPointer) {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitializeEx(nullptr, 0x2), E_INVALIDARG);
    void* out = nullptr;
    // Neither refused call counted as an entry.
    EXPECT_EQ(CoGetClassObject(UniqueClsid(), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out),
              CO_E_NOTINITIALIZED);
}
