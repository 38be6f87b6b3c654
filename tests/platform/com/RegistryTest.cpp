/*
 * Checks registering, looking up and revoking class objects inside one process, judged by return
 * codes and the factory's reference count. The test holds one reference from creation, a
 * registration adds one and its revocation drops it, so a count shows who still holds the factory.
 * Each test takes a fresh class id, which keeps registrations apart, and runs while the fixture's
 * apartment exists.
 */
#include "ComTestObjects.hpp"

#include <gtest/gtest.h>

using namespace comtest;

namespace {

class Registry : public ::testing::Test {
protected:
    Apartment apartment_;
};

TEST_F(Registry, SameProcessLookupGivesTheObjectItself) {
    const GUID clsid = UniqueClsid();
    TestFactory* factory = new TestFactory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(factory->Count(), 2u);  // ours and the registry's

    void* out = nullptr;
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out), S_OK);
    // Equal pointers show that no proxy stands in between. The cast matters because the interface
    // base may lie at another address than the whole object.
    EXPECT_EQ(out, static_cast<IClassFactory*>(factory));
    EXPECT_EQ(factory->Count(), 3u);
    static_cast<IClassFactory*>(out)->Release();

    // out still holds the pointer released above, so finding null afterwards shows that the
    // failing call cleared it.
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_ISequentialStream, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->Count(), 2u);

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory->Count(), 1u);
    factory->Release();
}

TEST_F(Registry, SecondRegistrationIsRefusedUntilRevoked) {
    const GUID clsid = UniqueClsid();
    TestFactory* first = new TestFactory;
    TestFactory* second = new TestFactory;
    DWORD cookie = 0, other = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, first, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    // The refused call must leave nothing behind: the cookie stays 0 and second keeps only the
    // test's reference.
    EXPECT_EQ(CoRegisterClassObject(clsid, second, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &other), CO_E_OBJISREG);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(second->Count(), 1u);

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A cookie is good for one revocation only.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    void* out = nullptr;
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(CoRegisterClassObject(clsid, second, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &other), S_OK);
    // The class id is free again after the revocation, and the lookup must now give second and not
    // first.
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IClassFactory*>(second));
    static_cast<IUnknown*>(out)->Release();
    ASSERT_EQ(CoRevokeClassObject(other), S_OK);
    EXPECT_EQ(first->Count(), 1u);
    EXPECT_EQ(second->Count(), 1u);
    first->Release();
    second->Release();
}

TEST_F(Registry, UnservedGuidIsNotRegistered) {
    // Starts non-null so that the check below proves the call wrote null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoGetClassObject(UniqueClsid(), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
}

// Each call has one bad argument. The class id is never registered, so in both lookups the
// argument error must win over REGDB_E_CLASSNOTREG.
TEST_F(Registry, ArgumentsAreChecked) {
    const GUID clsid = UniqueClsid();
    TestFactory* factory = new TestFactory;
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, nullptr), E_POINTER);
    EXPECT_EQ(CoRegisterClassObject(clsid, factory, 0x1, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
    EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, 0, &cookie), E_INVALIDARG);
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, nullptr), E_POINTER);
    void* out = nullptr;
    int reserved = 0;
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, &reserved, IID_IClassFactory, &out), E_INVALIDARG);
    EXPECT_EQ(CoRevokeClassObject(0), E_INVALIDARG);
    // None of the rejected registrations kept a reference.
    EXPECT_EQ(factory->Count(), 1u);
    factory->Release();
}

}  // namespace
