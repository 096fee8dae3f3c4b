// Lifetime of the process-wide reader strategy selector.
#include "tovifs/read/ReaderStrategySelector.h"

#include <atomic>

#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {
std::atomic<ReaderStrategySelector*> g_selector{nullptr};
}  // namespace

void ReaderStrategySelector::Create() {
  NotifyServiceObserver("ReaderStrategySelector::Create");
  if (g_selector.load() == nullptr) {
    g_selector.store(new ReaderStrategySelector());
  }
}

void ReaderStrategySelector::Destroy() {
  NotifyServiceObserver("ReaderStrategySelector::Destroy");
  delete g_selector.exchange(nullptr);
}

ReaderStrategySelector* ReaderStrategySelector::Instance() { return g_selector.load(); }

}  // namespace tovi
