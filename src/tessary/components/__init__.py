"""Stream components: loaders, filters, sorters, preprocessing, feeds, printers."""
