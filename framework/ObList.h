// CObList: an owning list of heap objects, in the order they were added.
// Taking an object out hands its ownership to the caller.
#pragma once

#include <algorithm>
#include <list>
#include <memory>

template <class T>
class CObList {
public:
    // Appends an object and returns it; the list owns it from now on.
    T* AddTail(std::unique_ptr<T> object)
    {
        items_.push_back(std::move(object));
        return items_.back().get();
    }

    // Takes `object` out of the list; null when it is not in the list.
    std::unique_ptr<T> Remove(const T* object)
    {
        const auto found = std::find_if(items_.begin(), items_.end(),
                                        [object](const std::unique_ptr<T>& item) { return item.get() == object; });
        if (found == items_.end()) return nullptr;
        std::unique_ptr<T> taken = std::move(*found);
        items_.erase(found);
        return taken;
    }

    std::unique_ptr<T> RemoveHead()
    {
        if (items_.empty()) return nullptr;
        std::unique_ptr<T> taken = std::move(items_.front());
        items_.pop_front();
        return taken;
    }

    bool IsEmpty() const { return items_.empty(); }
    int GetCount() const { return static_cast<int>(items_.size()); }

    // Walks the objects from head to tail: for (T& item : list).
    class Iterator {
    public:
        using Inner = typename std::list<std::unique_ptr<T>>::const_iterator;
        explicit Iterator(Inner inner) : inner_(inner) {}
        T& operator*() const { return **inner_; }
        Iterator& operator++()
        {
            ++inner_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return inner_ != other.inner_; }

    private:
        Inner inner_;
    };
    Iterator begin() const { return Iterator(items_.begin()); }
    Iterator end() const { return Iterator(items_.end()); }

private:
    std::list<std::unique_ptr<T>> items_;
};
