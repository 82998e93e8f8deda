"""A pipeline of two custom steps and a nested phase, run on a shared store."""
from ruvo_core import Pipeline, Step


class CountRows(Step):
    def execute(self, log, pipeline):
        pipeline.store.rows = list(range(10))
        log.info("counted %d rows", len(pipeline.store.rows))


class ShareOfEven(Step):
    def execute(self, log, pipeline):
        rows = pipeline.store.rows
        pipeline.store.share_even = sum(1 for r in rows if r % 2 == 0) / len(rows)
        log.info("share of even rows: %.2f", pipeline.store.share_even)


phase = Pipeline("Summary", steps=[ShareOfEven()])
pipeline = Pipeline("Quickstart", steps=[CountRows(), phase])
print(pipeline)
pipeline.run()
print("state:", pipeline.state.name, "| share of even rows:", pipeline.store.share_even)
