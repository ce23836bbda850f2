// The slot order of the host's module interface and of IQuill. The host calls
// both through their virtual tables by position, so a reordered or inserted
// operation breaks every host. Reads the Itanium C++ ABI's pointer-to-member
// form (GCC and Clang on Linux and mingw-w64): for a virtual function, one
// plus the byte offset of its slot.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "module/quill_module.h"

namespace {

using ZOR::Comm::Interfaces::IQuill;
using ZOR::Module::Interface;

template <typename MemberFunction>
size_t slot_of(MemberFunction member) {
  struct Representation {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  } representation;
  static_assert(sizeof(member) == sizeof(representation));
  std::memcpy(&representation, &member, sizeof(representation));
  EXPECT_EQ(representation.pointer % 2, 1u) << "not a virtual function";
  return (representation.pointer - 1) / sizeof(void*);
}

TEST(ModuleInterfaceTest, ModuleOperationsSitInTheHostsOrder) {
  // Position n of the host's table is slot n - 1; 16, the destructor, ends it.
  EXPECT_EQ(slot_of(&Interface::is_running), 0u);
  EXPECT_EQ(slot_of(&Interface::start), 1u);
  EXPECT_EQ(slot_of(&Interface::check_status_with_hook), 2u);
  EXPECT_EQ(slot_of(&Interface::is_ready), 3u);
  EXPECT_EQ(slot_of(&Interface::stop), 4u);
  EXPECT_EQ(slot_of(&Interface::notify), 5u);
  EXPECT_EQ(slot_of(&Interface::query_supported), 6u);
  EXPECT_EQ(slot_of(&Interface::get_module_block), 7u);
  EXPECT_EQ(slot_of(&Interface::query_interface), 8u);
  EXPECT_EQ(slot_of(&Interface::initialize), 9u);
  EXPECT_EQ(slot_of(&Interface::is_alive), 10u);
  EXPECT_EQ(slot_of(&Interface::is_suspended), 11u);
  EXPECT_EQ(slot_of(&Interface::is_busy), 12u);
  EXPECT_EQ(slot_of(&Interface::query_value), 13u);
  EXPECT_EQ(slot_of(&Interface::needs_restart), 14u);
}

TEST(ModuleInterfaceTest, ServiceOperationsSitInTableOrder) {
  EXPECT_EQ(slot_of(&IQuill::get_id_for_entity), 0u);
  EXPECT_EQ(slot_of(&IQuill::get_entity_for_id), 1u);
  EXPECT_EQ(slot_of(&IQuill::get_entity_count), 2u);
  EXPECT_EQ(slot_of(&IQuill::merge_entities), 3u);
  static_assert(!std::has_virtual_destructor_v<IQuill>);
}

TEST(ModuleInterfaceTest, InsightOperationsSitInTableOrder) {
  using ZOR::Comm::Interfaces::IQuillInsight;
  EXPECT_EQ(slot_of(&IQuillInsight::resolve), 0u);
  EXPECT_EQ(slot_of(&IQuillInsight::find), 1u);
  EXPECT_EQ(slot_of(&IQuillInsight::explain), 2u);
  static_assert(!std::has_virtual_destructor_v<IQuillInsight>);
}

TEST(ModuleInterfaceTest, HostInterfaceIsTheFirstBaseAndServiceTheSecond) {
  ZOR::Module::Quill module;
  Interface* host_view = &module;
  IQuill* service_view = &module;
  EXPECT_EQ(static_cast<void*>(host_view), static_cast<void*>(&module));
  EXPECT_GT(reinterpret_cast<uintptr_t>(service_view), reinterpret_cast<uintptr_t>(host_view));
  EXPECT_EQ(host_view->query_interface(26), static_cast<void*>(service_view));
  ZOR::Comm::Interfaces::IQuillInsight* insight_view = &module;
  EXPECT_EQ(host_view->query_interface(27), static_cast<void*>(insight_view));
  EXPECT_EQ(host_view->query_interface(28), nullptr);
}

}  // namespace
