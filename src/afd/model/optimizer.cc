#include "afd/model/model.h"

namespace bm::afd::model {

void Optimizer::Update(double value) {
  for (auto& m : models_) m->Update(value);
  observed_++;
}

kit::Result<const Model*> Optimizer::Select() const {
  if (observed_ <= kWarmUp) return kit::Error(std::string(kWarmingUp));
  const Model* best = nullptr;
  for (const auto& m : models_) {
    if (!(m->Coverage() > coverage_threshold_)) continue;
    // Only a strictly smaller error displaces the choice: ties keep the earlier model.
    if (best == nullptr || best->SquareError() > m->SquareError()) best = m.get();
  }
  if (best == nullptr) return kit::Error(std::string(kAllUnsuitable));
  return best;
}

}  // namespace bm::afd::model
