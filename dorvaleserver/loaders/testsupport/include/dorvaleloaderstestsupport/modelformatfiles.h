// Model files made by rule for every format the model importer registers:
// small well-formed files (exported by the importer library where it has an
// exporter, written by hand otherwise), node trees nested N deep, and seeded
// mutations of either (numbers swapped for out-of-range ones, bytes inserted,
// cut or flipped).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qv::test {

struct ModelFile {
    std::string label;      // what the file is, for failure messages
    std::string extension;  // without the dot
    std::string bytes;
};

// Every extension the importer registers ("obj", "mesh.xml"), lower case.
std::vector<std::string> RegisteredModelExtensions();

// Small well-formed files: for each format with an exporter, a tetrahedron
// with a material exported into directory (which keeps the files the export
// writes beside it, such as an .mtl or a .bin, under the seed's name);
// for the others written here. One or more per extension where the
// extension's format is known, none otherwise.
std::vector<ModelFile> SeedModelFiles(const std::string& directory);

// Node trees (children, kids, joints, components, chunks, blocks) nested
// depth levels deep, in each format that nests. depthScale multiplies the
// depth that crashed the importer before (the largest of them 100,000).
std::vector<ModelFile> DeepModelFiles(double depthScale);

// Files of format extension that start as that format does (its magic
// bytes, where it has them) and go on with seeded random bytes.
std::vector<ModelFile> NoiseModelFiles(const std::string& extension, std::mt19937& random);

// count mutations of seed, each one of: a number replaced by an
// out-of-range one (a large index, -1, a 32-bit limit), bytes inserted, a
// range cut out, bytes flipped.
std::vector<ModelFile> MutatedModelFiles(const ModelFile& seed, size_t count, std::mt19937& random);

// An ASE model whose one face names vertex 99,999 of three.
ModelFile AseWithFaceIndex(uint32_t index);

}  // namespace qv::test
