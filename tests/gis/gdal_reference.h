/*
 * Turns neutral layer descriptions into OGR objects and lets a GDAL driver encode them, giving
 * tests a file to compare with. Layers are taken in turn: the geometry type and fields are set up
 * from the spec first, then each feature is fetched, filled in and handed over. The data set is
 * closed on return, so the output can be read only after the call. A failed ASSERT leaves just
 * this function: the caller goes on unless it checks for the failure itself.
 */
#pragma once

// The literal writer of the GIS tests: a data set written feature by feature through GDAL's own
// driver, from the same layers as the export takes (gis_layers.h), with the layer options the
// export gives GDAL. The export's own writers must give what this gives.

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <memory>
#include <string>
#include <vector>

#include "gis/gis_layers.h"

namespace morvex::testing {

// Writes `layers` into a new data set at `path` through the driver named ("ESRI Shapefile",
// "FlatGeobuf"), each layer created with `layer_options`; a Shapefile's texts get their fields'
// widths.
inline void WriteThroughGdal(const std::string& driver_name, const std::string& path,
                             const std::vector<const gis::LayerFeatures*>& layers,
                             const OGRSpatialReference* srs,
                             const std::vector<const char*>& layer_options) {
    GDALAllRegister();
    // The lookup finds only registered drivers, hence the registration before it.
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driver_name.c_str());
    ASSERT_NE(driver, nullptr);
    struct Closer {
        void operator()(GDALDataset* data_set) const { GDALClose(data_set); }
    };
    // Zero sizes and bands with GDT_Unknown ask for a data set without a raster. The deleter
    // closes it on the early returns of the ASSERTs too.
    std::unique_ptr<GDALDataset, Closer> data_set(
        driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(data_set);
    const bool shapefile = driver_name == "ESRI Shapefile";
    for (const gis::LayerFeatures* layer : layers) {
        const gis::LayerSpec& spec = layer->Spec();
        // Any kind other than point or line string is written as a polygon.
        OGRwkbGeometryType type = spec.kind == gis::GeometryKind::kPoint        ? wkbPoint
                                  : spec.kind == gis::GeometryKind::kLineString ? wkbLineString
                                                                                : wkbPolygon;
        if (spec.has_z) type = wkbSetZ(type);
        std::vector<const char*> options = layer_options;
        // GDAL option lists end at a null pointer; adding it to a copy leaves the caller's list
        // fit for the next layer.
        options.push_back(nullptr);
        OGRLayer* out = data_set->CreateLayer(spec.name, const_cast<OGRSpatialReference*>(srs),
                                              type, const_cast<char**>(options.data()));
        ASSERT_NE(out, nullptr);
        // Fields are created in the spec's order, before any feature, because values are later set
        // by that same index.
        for (const gis::FieldSpec& field_spec : spec.fields) {
            OGRFieldDefn field(field_spec.name, field_spec.type == gis::FieldType::kReal ? OFTReal
                                                : field_spec.type == gis::FieldType::kInteger
                                                    ? OFTInteger
                                                    : OFTString);
            if (shapefile && field_spec.type == gis::FieldType::kString) {
                field.SetWidth(field_spec.width);
            }
            ASSERT_EQ(out->CreateField(&field), OGRERR_NONE);
        }
        gis::Feature feature;
        const int dims = spec.has_z ? 3 : 2;
        for (int64_t i = 0; i < layer->Count(); ++i) {
            layer->Get(i, feature);
            OGRFeature ogr(out->GetLayerDefn());
            for (size_t k = 0; k < spec.fields.size(); ++k) {
                const auto& value = feature.values[k];
                const int index = static_cast<int>(k);
                if (spec.fields[k].type == gis::FieldType::kReal) {
                    ogr.SetField(index, value.real);
                } else if (spec.fields[k].type == gis::FieldType::kInteger) {
                    ogr.SetField(index, static_cast<int>(value.integer));
                } else {
                    // The temporary string supplies the terminating null and lives until SetField
                    // has returned.
                    ogr.SetField(index, std::string(value.text).c_str());
                }
            }
            // Coordinates lie flat, vertex after vertex: 15 numbers with z make 15 / 3 = 5
            // vertices, and vertex 2 starts at c[6].
            const auto count = static_cast<int>(feature.coords.size()) / dims;
            const double* c = feature.coords.data();
            if (spec.kind == gis::GeometryKind::kPoint) {
                ogr.SetGeometryDirectly(spec.has_z ? new OGRPoint(c[0], c[1], c[2])
                                                   : new OGRPoint(c[0], c[1]));
            } else {
                auto* curve = spec.kind == gis::GeometryKind::kLineString
                                  ? static_cast<OGRSimpleCurve*>(new OGRLineString())
                                  : new OGRLinearRing();
                // Vertices are copied as they come; no closing vertex is added to a ring here.
                curve->setNumPoints(count);
                for (int v = 0; v < count; ++v) {
                    if (spec.has_z) {
                        curve->setPoint(v, c[3 * v], c[3 * v + 1], c[3 * v + 2]);
                    } else {
                        curve->setPoint(v, c[2 * v], c[2 * v + 1]);
                    }
                }
                if (spec.kind == gis::GeometryKind::kLineString) {
                    // The Directly calls pass ownership: the feature frees its geometry, and a
                    // polygon its ring.
                    ogr.SetGeometryDirectly(curve);
                } else {
                    auto* polygon = new OGRPolygon();
                    polygon->addRingDirectly(static_cast<OGRLinearRing*>(curve));
                    ogr.SetGeometryDirectly(polygon);
                }
            }
            ASSERT_EQ(out->CreateFeature(&ogr), OGRERR_NONE);
        }
    }
}

}  // namespace morvex::testing
