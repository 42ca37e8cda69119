// Tests of the registry template and the property type system.
#include <gtest/gtest.h>

#include <virtualdevicedatatypes/propertytyperegistry.h>
#include <virtualdevicedatatypes/variantutils.h>

namespace qv::cfg {
namespace {

// The property carries no default value of its own, so a default read back for it can only come
// from its type.
CommonProperty Property(const std::string& type) {
    CommonProperty property;
    property.set_name("p");
    property.set_type(type);
    return property;
}

// Gives the default as quoted text, or none when GetDefaultValue returns false. Quoting keeps an
// empty string default, which prints as two quote marks, apart from a type that has no default.
std::string DefaultText(const PropertyTypeRegistry& registry, const std::string& type) {
    Variant out;
    return registry.GetDefaultValue(Property(type), out) ? VariantToString(out, true) : "none";
}

TEST(SimpleRegistry, RegisterReplacesAndCopiesShare) {
    SimpleRegistry<std::string, int> registry;
    auto first = std::make_shared<int>(1);
    // Register hands back the entry it displaced. Null here means that the key was new.
    EXPECT_EQ(registry.Register("k", first), nullptr);
    // The old entry comes back as the same pointer, and first still owns it, so the comparison is
    // between live objects.
    EXPECT_EQ(registry.Register("k", std::make_shared<int>(2)), first);
    EXPECT_EQ(*registry.Get("k"), 2);
    EXPECT_EQ(registry.Get("absent"), nullptr);

    // Copying the registry copies the shared pointers and not the integers behind them. Writing 3
    // through the copy therefore shows up in the original, which held 2 until then.
    SimpleRegistry<std::string, int> copy = registry;
    *copy.Get("k") = 3;
    EXPECT_EQ(*registry.Get("k"), 3);
    EXPECT_EQ(copy.Values().size(), 1u);
}

TEST(SimpleRegistry, HooksCanRefuse) {
    // Refuses every replacement, yet the first value still gets in, because the refusal only
    // matters once the key already holds an entry.
    struct KeepFirst : SimpleRegistry<int, int> {
        bool RefuseReplacement(const ValuePtr&, const ValuePtr&) override { return true; }
        // Counts the entries really stored. One call with 10 shows that the refused 20 never
        // reaches this hook.
        void OnRegistered(const ValuePtr& stored) override { ++registered, last = *stored; }
        int registered = 0;
        int last = 0;
    } registry;
    registry.Register(1, std::make_shared<int>(10));
    // A refused replacement returns null just as a first registration does, so the return value
    // alone cannot tell the two apart.
    EXPECT_EQ(registry.Register(1, std::make_shared<int>(20)), nullptr);
    EXPECT_EQ(*registry.Get(1), 10);
    EXPECT_EQ(registry.registered, 1);
    EXPECT_EQ(registry.last, 10);
}

TEST(PropertyTypeRegistry, BaseTypes) {
    PropertyTypeRegistry registry;
    for (const char* name : {"integer", "float", "string", "boolean", "integerList", "floatList", "stringList",
                             "booleanList", "namedMap", "namedMapList", "point2", "point3", "vec3", "vec4", "quat",
                             "rgb", "rgba", "keyOrButton", "analogInput", "any"}) {
        EXPECT_TRUE(registry.IsDefinedType(name)) << name;
    }
    // Names are matched exactly. Two of these differ from a base type only in letter case, and the
    // empty name is no type either.
    for (const char* name : {"", "Integer", "booleanlist"}) {
        EXPECT_FALSE(registry.IsDefinedType(name)) << name;
    }
    // The defaults are not all zeros: quat starts with 1 and rgba ends with 1, so a list merely
    // filled with zeros would fail. The types keyOrButton, analogInput and any are defined but
    // have no default, and so give the same answer as the unknown name Nothing.
    struct Case {
        const char* type;
        const char* text;
    } cases[] = {
        {"integer", "0"}, {"float", "0"}, {"string", "\"\""}, {"boolean", "false"}, {"floatList", "[]"},
        {"namedMap", "{}"}, {"point2", "[0, 0]"}, {"quat", "[1, 0, 0, 0]"}, {"rgba", "[0, 0, 0, 1]"},
        {"keyOrButton", "none"}, {"analogInput", "none"}, {"any", "none"}, {"Nothing", "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultText(registry, c.type), c.text) << c.type;
    }
}

TEST(PropertyTypeRegistry, DefaultsThroughSimpleTypesAndEnumerations) {
    PropertyTypeRegistry registry;
    auto percent = std::make_shared<SimpleType>();
    percent->set_name("Percent");
    percent->set_base_type("float");
    percent->mutable_default_value()->set_int_value(50);
    registry.SimpleTypes().Register("Percent", percent);
    auto level = std::make_shared<Enumeration>();
    level->set_name("Level");
    level->add_enumerants()->set_name("Low");
    level->add_enumerants()->set_name("High");
    registry.Enumerations().Register("Level", level);
    // Has no default of its own, so the lookup moves on to the enumeration it is based on and ends
    // at Low, the first enumerant.
    auto onLevel = std::make_shared<SimpleType>();
    onLevel->set_name("OnLevel");
    onLevel->set_base_type("Level");
    registry.SimpleTypes().Register("OnLevel", onLevel);
    // Based on another simple type. The lookup does not follow this second step, so the result is
    // none although Percent itself has the default 50.
    auto onPercent = std::make_shared<SimpleType>();
    onPercent->set_name("OnPercent");
    onPercent->set_base_type("Percent");
    registry.SimpleTypes().Register("OnPercent", onPercent);
    // With no enumerants and no stated default there is nothing to pick, and the lookup reports
    // false.
    auto empty = std::make_shared<Enumeration>();
    empty->set_name("Empty");
    registry.Enumerations().Register("Empty", empty);

    EXPECT_EQ(DefaultText(registry, "Percent"), "50");  // not coerced to float
    EXPECT_EQ(DefaultText(registry, "Level"), "\"Low\"");
    EXPECT_EQ(DefaultText(registry, "OnLevel"), "\"Low\"");
    EXPECT_EQ(DefaultText(registry, "OnPercent"), "none");
    EXPECT_EQ(DefaultText(registry, "Empty"), "none");
    // The registry holds this same object, so the edit takes effect without another Register call.
    // A stated default wins over the first enumerant.
    level->set_default_value("High");
    EXPECT_EQ(DefaultText(registry, "Level"), "\"High\"");
    // With its own default gone, Percent falls back to the default of its base type, which arrives
    // as a float and not as the earlier integer.
    percent->clear_default_value();
    Variant out;
    ASSERT_TRUE(registry.GetDefaultValue(Property("Percent"), out));
    EXPECT_TRUE(out.has_float_value());

    // A default on the property wins over that of its type and is not checked against it: a string
    // comes back although Percent is based on float.
    CommonProperty own = Property("Percent");
    own.mutable_default_value()->set_string_value("mine");
    ASSERT_TRUE(registry.GetDefaultValue(own, out));
    EXPECT_EQ(out.string_value(), "mine");

    // Only one step is taken, so the answer is Percent and not float. A built-in type is its own
    // base.
    EXPECT_EQ(registry.GetBaseTypeName("OnPercent"), "Percent");
    EXPECT_EQ(registry.GetBaseTypeName("integer"), "integer");
}

TEST(PropertyTypeRegistry, FillInfoReplacesAndCopiesShare) {
    PropertyTypeRegistry registry;
    auto category = std::make_shared<PropertyCategory>();
    category->set_path("a/b");
    category->set_label("B");
    registry.Categories().Register("a/b", category);
    auto constant = std::make_shared<Constant>();
    constant->set_name("N");
    constant->mutable_value()->set_int_value(3);
    registry.Constants().Register("N", constant);

    // The stale entries show that filling replaces what was there. Appending would give two
    // categories, and skipping empty sections would leave the old array type in place.
    CommonPropertyInfo info;
    info.add_categories()->set_path("stale");
    info.add_array_types()->set_name("stale");
    registry.FillCommonPropertyInfo(&info);
    ASSERT_EQ(info.categories_size(), 1);
    EXPECT_EQ(info.categories(0).path(), "a/b");
    EXPECT_EQ(info.constants_size(), 1);
    EXPECT_EQ(info.array_types_size(), 0);
    // Protobuf reports true here only when all required fields are set, including those of the
    // nested messages.
    EXPECT_TRUE(info.IsInitialized());

    PropertyTypeRegistry copy = registry;
    auto type = std::make_shared<SimpleType>();
    type->set_name("T");
    type->set_base_type("integer");
    copy.SimpleTypes().Register("T", type);
    EXPECT_TRUE(copy.IsDefinedType("T"));
    EXPECT_FALSE(registry.IsDefinedType("T"));  // the maps are copies
    copy.Constants().Get("N")->mutable_value()->set_int_value(4);
    EXPECT_EQ(registry.Constants().Get("N")->value().int_value(), 4);  // the entries are shared
}

}  // namespace
}  // namespace qv::cfg
