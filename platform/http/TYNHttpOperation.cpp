// The operation whose transfers share one deadline.
#include "TYNHttpOperation.h"

namespace {
thread_local const TYNHttpOperationScope* t_operation = nullptr;
} // namespace

TYNHttpOperationScope::TYNHttpOperationScope() : previous_(t_operation) {
    time_ = previous_ != nullptr ? previous_->time_ : std::make_shared<TYNHttpOperationTime>();
    t_operation = this;
}

TYNHttpOperationScope::~TYNHttpOperationScope() {
    t_operation = previous_;
}

std::shared_ptr<TYNHttpOperationTime> TYNHttpOperationScope::Current() {
    const TYNHttpOperationScope* scope = t_operation;
    return scope != nullptr ? scope->time_ : nullptr;
}
