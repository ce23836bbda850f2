// A small host of the Quill module: it loads the library, hands it an
// allocator, its services and a log callback that prints each entry in
// words, resolves three reports of one device built through the field
// classes' value operations, reads the device back through the ID its
// second report first got (an alias by then), and checks that the save at
// stop worked.
//
//   quill_caller DATA_FOLDER     (made when missing; the module saves
//                                 DATA_FOLDER/quill/quill.db at stop)
//
// The module is $QUILL_MODULE when set, else the one beside this program,
// else the one the package installed (QUILL_MODULE_PATH, when built so).

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "quill/entities/concrete_entity.h"
#include "quill/log.h"
#include "quill/log_text.h"
#include "quill/quill.h"
#include "quill/version.h"
#include "tarn/log.h"
#include "tarn/path.h"

namespace {

using ZOR::Comm::Interfaces::IQuill;
using ZOR::Quill::Entities::ConcreteEntity;
namespace Fields = ZOR::Quill::Fields;

// The module's storage. Both sides allocate with malloc here (the global
// operators of this program do too), so a block may be released by either.
class MallocAllocator final : public ZOR::Module::HostAllocator {
 public:
  void* allocate(uint64_t size) override { return std::malloc(size == 0 ? 1 : size); }
  void release(void* pointer, uint64_t* /*info*/) override { std::free(pointer); }
};

// No database manager (the module reads and writes its file itself), no
// setting.
class Services final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

// Level-5 entries: refusals and failures, a failed save among them.
std::atomic<unsigned> refusals{0};

// The log callback: any thread that meets a failure calls it, so it only
// formats into its own stack and counts atomically.
void print_entry(const Tarn::Log::Entry& entry) {
  if (entry.level == ZOR::Quill::kLogRefused) refusals.fetch_add(1);
  char text[512];
  ZOR::Quill::log_entry_text(entry, text, sizeof(text));
  std::fprintf(stderr, "quill_caller: module log, level %u: %s\n", entry.level, text);
}

// The module library: $QUILL_MODULE, else libquill.so beside this program,
// else the installed one.
std::string module_path() {
  if (const char* named = std::getenv("QUILL_MODULE"); named != nullptr && *named != '\0') {
    return named;
  }
  std::error_code failure;
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe", failure).parent_path() / "libquill.so";
  if (!failure && std::filesystem::exists(beside, failure)) return beside.string();
#ifdef QUILL_MODULE_PATH
  return QUILL_MODULE_PATH;
#else
  return beside.string();
#endif
}

// Stops the module, which saves: stop returns true once the module is
// stopped even when the save failed, so the save is judged by the level-5
// entries the stop wrote and by the file it left.
bool stop_and_check_save(ZOR::Module::Interface& module, const char* folder) {
  const unsigned before = refusals.load();
  if (!module.stop()) {
    std::fprintf(stderr, "quill_caller: the module refused to stop\n");
    return false;
  }
  std::error_code failure;
  const bool written = std::filesystem::is_regular_file(
      std::filesystem::path(folder) / "quill" / "quill.db", failure);
  if (refusals.load() != before || !written) {
    std::fprintf(stderr, "quill_caller: the save at stop failed (see the log above)\n");
    return false;
  }
  return true;
}

Fields::StringField text(std::string value) {
  Fields::StringField field;
  field.set_value(std::move(value));
  return field;
}

// The DHCP sensor's report: host name and MAC address.
void dhcp_report(ConcreteEntity& entity) {
  entity.field<1>().set_value(std::string("ws-0042.corp.example"));
  entity.field<3>().set_values({text("02:00:5e:00:00:2a")});
}

// The agent's report: serial, hardware UUID and model.
void agent_report(ConcreteEntity& entity) {
  Fields::TripleField::Elements triple{text("SN7000294"), text("4c4c4544-002a"),
                                       text("EliteBook 840")};
  entity.field<4>().set_value(std::move(triple));
}

bool resolve(IQuill& quill, const ConcreteEntity& entity, const char* what, uint32_t& id) {
  id = 0;
  if (!quill.get_id_for_entity(entity, id, {})) {
    std::fprintf(stderr, "quill_caller: the module refused the %s\n", what);
    return false;
  }
  std::printf("%-22s -> ID %u\n", what, id);
  return true;
}

int use_service(IQuill& quill) {
  ConcreteEntity dhcp, agent, inventory;
  dhcp_report(dhcp);
  agent_report(agent);
  dhcp_report(inventory);  // holds values of both: the two records merge
  agent_report(inventory);
  uint32_t dhcp_id = 0, agent_id = 0, merged_id = 0;
  if (!resolve(quill, dhcp, "DHCP report", dhcp_id) ||
      !resolve(quill, agent, "agent report", agent_id) ||
      !resolve(quill, inventory, "inventory report", merged_id)) {
    return 1;
  }
  uint32_t id = agent_id;
  ConcreteEntity device;
  if (!quill.get_entity_for_id(id, device)) {
    std::fprintf(stderr, "quill_caller: ID %u is not known\n", agent_id);
    return 1;
  }
  std::printf("ID %u stands for record %u: host %s, model %s, %zu alias(es)\n", agent_id, id,
              device.field<1>().get_value().c_str(),
              device.field<4>().elements[2].get_value().c_str(), device.aliases.size());
  return id == merged_id ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quill_caller DATA_FOLDER\n");
    return 2;
  }
  // The host supplies the data folder; the module makes only quill/ in it.
  std::error_code failure;
  std::filesystem::create_directories(argv[1], failure);
  if (failure) {
    std::fprintf(stderr, "quill_caller: %s: %s\n", argv[1], failure.message().c_str());
    return 2;
  }
  Tarn::OS::Path::SetPlaceholderFolder(argv[1]);
  Tarn::Log::fnLogCallback = &print_entry;
  std::printf("Quill SDK %s (headers %s)\n", ZOR::Quill::version(), QUILL_VERSION_STRING);
  const std::string path = module_path();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "quill_caller: %s\n", dlerror());
    return 2;
  }
  auto init = reinterpret_cast<ZOR::Module::InitFunction>(dlsym(library, "Init"));
  auto uninit = reinterpret_cast<ZOR::Module::UninitFunction>(dlsym(library, "Uninit"));
  MallocAllocator allocator;
  Services services;
  ZOR::Module::Interface* module = init != nullptr ? init(&allocator) : nullptr;
  int status = 2;
  if (module != nullptr && module->initialize(&services, &services) && module->start()) {
    auto* quill = static_cast<IQuill*>(module->query_interface(IQuill::kInterfaceNumber));
    status = quill != nullptr ? use_service(*quill) : 2;
    if (!stop_and_check_save(*module, argv[1]) && status == 0) status = 1;
  }
  delete module;
  if (uninit != nullptr) uninit();
  Tarn::Log::fnLogCallback = nullptr;
  dlclose(library);
  return status;
}
