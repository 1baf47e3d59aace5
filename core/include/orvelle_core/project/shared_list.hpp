#pragma once
// SharedList<T>: a list whose copies share one vector until one of them is
// changed (copy on write). The editor keeps a copy of the whole project for
// every undo step and hands copies to the preview and to exports; an edit
// changes one or two lists, so a copy now costs only the lists changed after
// it, not every clip, zoom region and caption again.
//
// Reading is what a const std::vector offers (iterators, [], front, back,
// data, size) and never copies. Changing goes through edit(), which gives
// the list's own vector, or through the vector-like members that plainly
// change it (push_back, insert, erase, clear, ...): a list whose vector is
// shared copies it first. Iterators are always const, so a loop that writes
// through them does not compile: it asks for edit() instead, and a loop that
// only reads never makes a copy.
//
// A list writes only into a vector it made and has not lent since: copying a
// list marks both sides as sharing, so no thread ever writes into a vector
// another thread may be reading (the flag is the list's own, not the shared
// count, which would order nothing between the threads).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

template <typename T>
class SharedList {
  public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using const_reference = const T&;
    using reference = const T&;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;

    SharedList() = default;
    SharedList(std::vector<T> items)  // NOLINT(google-explicit-constructor): a list is a list
        : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))),
          owned_(items_ != nullptr) {}
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

    SharedList(const SharedList& other) : items_(other.items_) { other.lend(); }
    SharedList(SharedList&& other) noexcept
        : items_(std::move(other.items_)), owned_(other.owned_.exchange(false)) {}
    SharedList& operator=(const SharedList& other) {
        if (this != &other) {
            items_ = other.items_;
            other.lend();
            owned_.store(false, std::memory_order_relaxed);
        }
        return *this;
    }
    SharedList& operator=(SharedList&& other) noexcept {
        if (this != &other) {
            items_ = std::move(other.items_);
            owned_.store(other.owned_.exchange(false), std::memory_order_relaxed);
        }
        return *this;
    }
    SharedList& operator=(std::vector<T> items) { return *this = SharedList(std::move(items)); }
    SharedList& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }
    ~SharedList() = default;

    // --- reading -------------------------------------------------------------
    const std::vector<T>& items() const noexcept { return items_ ? *items_ : empty_items(); }
    operator const std::vector<T>&() const noexcept { return items(); }  // NOLINT
    const_iterator begin() const noexcept { return items().begin(); }
    const_iterator end() const noexcept { return items().end(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    auto rbegin() const noexcept { return items().rbegin(); }
    auto rend() const noexcept { return items().rend(); }
    const T* data() const noexcept { return items().data(); }
    std::size_t size() const noexcept { return items_ ? items_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const T& operator[](std::size_t i) const noexcept { return items()[i]; }
    const T& at(std::size_t i) const { return items().at(i); }
    const T& front() const noexcept { return items().front(); }
    const T& back() const noexcept { return items().back(); }

    // --- changing ------------------------------------------------------------
    // This list's own vector, copied first when it is shared.
    std::vector<T>& edit() {
        if (!items_) {
            items_ = std::make_shared<std::vector<T>>();
        } else if (!owned_.load(std::memory_order_relaxed)) {
            items_ = std::make_shared<std::vector<T>>(*items_);
        }
        owned_.store(true, std::memory_order_relaxed);
        return *items_;
    }
    template <typename... A>
    T& emplace_back(A&&... args) {
        return edit().emplace_back(std::forward<A>(args)...);
    }
    void push_back(const T& item) { edit().push_back(item); }
    void push_back(T&& item) { edit().push_back(std::move(item)); }
    void pop_back() { edit().pop_back(); }
    void clear() noexcept {
        items_.reset();
        owned_.store(false, std::memory_order_relaxed);
    }
    void reserve(std::size_t n) { edit().reserve(n); }
    void resize(std::size_t n) { edit().resize(n); }
    // Positions are iterators of this list (taken before or after it was
    // made its own): they are carried over as indices.
    template <typename... A>
    const_iterator insert(const_iterator pos, A&&... args) {
        const auto at = index_of(pos);
        auto& own = edit();
        return own.insert(own.begin() + at, std::forward<A>(args)...);
    }
    template <typename... A>
    const_iterator emplace(const_iterator pos, A&&... args) {
        const auto at = index_of(pos);
        auto& own = edit();
        return own.emplace(own.begin() + at, std::forward<A>(args)...);
    }
    const_iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
    const_iterator erase(const_iterator first, const_iterator last) {
        const auto from = index_of(first);
        const auto to = index_of(last);
        auto& own = edit();
        return own.erase(own.begin() + from, own.begin() + to);
    }

    // Two lists sharing a vector are equal without looking at it.
    friend bool operator==(const SharedList& a, const SharedList& b) {
        return a.items_ == b.items_ || a.items() == b.items();
    }
    friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.items() == b; }

  private:
    static const std::vector<T>& empty_items() noexcept {
        static const std::vector<T>* const empty = new std::vector<T>();  // never destroyed
        return *empty;
    }
    std::ptrdiff_t index_of(const_iterator pos) const noexcept { return pos - items().cbegin(); }
    void lend() const noexcept { owned_.store(false, std::memory_order_relaxed); }

    std::shared_ptr<std::vector<T>> items_;   // null while empty and never changed
    mutable std::atomic<bool> owned_{false};  // items_ was made here and never lent
};

}  // namespace orvelle_core::project

// JSON form: an array, as std::vector's.
template <typename X>
struct orvelle_core::json::Codec<orvelle_core::project::SharedList<X>> {
    static bool read(Reader& r, orvelle_core::project::SharedList<X>& out) {
        std::vector<X> items;
        if (!Codec<std::vector<X>>::read(r, items))
            return false;
        out = std::move(items);
        return true;
    }
    static void write(Writer& w, const orvelle_core::project::SharedList<X>& list) {
        Codec<std::vector<X>>::write(w, list.items());
    }
};
