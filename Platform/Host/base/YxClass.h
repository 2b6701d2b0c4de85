#pragma once

#include <string>

namespace RV_1_1 {

// Run-time class descriptor of host classes: a name and a base descriptor.
class YxClass {
public:
    YxClass(const char* name, const YxClass* base) : name_(name), base_(base) {}
    const char* getName() const { return name_; }
    const YxClass* getBase() const { return base_; }
    // True when this class is `other` or derives from it.
    bool isDerivedFrom(const YxClass& other) const
    {
        for (const YxClass* c = this; c; c = c->base_)
            if (c == &other)
                return true;
        return false;
    }

private:
    const char* name_;
    const YxClass* base_;
};

} // namespace RV_1_1

// Declares the static `Class()` descriptor and the virtual `getClass()` of a host class.
#define RV_DECLARE_CLASS(Name)                                   \
public:                                                          \
    static const RV_1_1::YxClass& Class();                       \
    const RV_1_1::YxClass& getClass() const override { return Class(); }

// Root variant, for the first class of a hierarchy.
#define RV_DECLARE_ROOT_CLASS(Name)                              \
public:                                                          \
    static const RV_1_1::YxClass& Class();                       \
    virtual const RV_1_1::YxClass& getClass() const { return Class(); }

#define RV_DEFINE_CLASS(Qualified, Base)                         \
    const RV_1_1::YxClass& Qualified::Class()                    \
    {                                                            \
        static const RV_1_1::YxClass c(#Qualified, &Base::Class()); \
        return c;                                                \
    }

#define RV_DEFINE_ROOT_CLASS(Qualified)                          \
    const RV_1_1::YxClass& Qualified::Class()                    \
    {                                                            \
        static const RV_1_1::YxClass c(#Qualified, nullptr);     \
        return c;                                                \
    }
